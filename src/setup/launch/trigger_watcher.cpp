#include "setup/launch/trigger_watcher.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/debug_form.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "setup/cascade/banners.h"
#include "setup/cascade/cascade.h"
#include "setup/cascade/step_runner.h"
#include "setup/cascade/virgin_reset.h"
#include "core/setup/store/derived_state.h"
#include "core/setup/store/step_store.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::setup {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kTriggerFile = "setup-trigger-backend.json";
constexpr std::string_view kRebootPending = "__TD_WSL_REBOOT_PENDING__";
constexpr std::size_t kClaudeCredentialsMinLength = 11;
constexpr std::size_t kRawQuoted = 200;
constexpr std::size_t kSampleErrorQuoted = 160;

// Prints only the trimmed length, so the credentials never leave the workspace.
constexpr std::string_view kCredentialsLengthCommand =
    "f=/home/velk/.claude/.credentials.json; [ -r \"$f\" ] || exit 1; "
    "python3 -c 'import sys; print(len(open(sys.argv[1], \"rb\").read().strip()))' \"$f\" 2>/dev/null";

std::expected<std::size_t, std::string> credentials_length_in_workspace(const workspace::MachineExec& exec) {
  auto out = exec.dexec(std::string(kCredentialsLengthCommand));
  if (!out) return std::unexpected(out.error());
  const std::string text(base::trim(*out));
  const std::string_view last = std::string_view(text).substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), length);
  if (error != std::errc() || end != last.data() + last.size() || last.empty()) {
    return std::unexpected(std::string("no length in the answer"));
  }
  return length;
}

std::string first_chars(std::string_view text, std::size_t count) {
  return std::string(base::utf8_prefix(text, count));
}

void emit(const shell::AppHandle& app, std::string_view event, const json& payload) {
  if (app) app->emit(event, payload);
}

// The `ts` member as whole seconds; none when missing, not a positive integer.
std::optional<std::int64_t> time_stamp(const json& trigger) {
  if (!trigger.is_object()) return std::nullopt;
  const auto it = trigger.find("ts");
  if (it == trigger.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value == 0 || value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer() && it->get<std::int64_t>() > 0) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> text_member(const json& trigger, std::string_view key) {
  if (!trigger.is_object()) return std::nullopt;
  const auto it = trigger.find(key);
  if (it == trigger.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

boost::asio::awaitable<void> bring_forward(shell::AppHandle app) {
  if (!app) co_return;
  const auto labels = co_await app->window_labels_async();
  if (std::find(labels.begin(), labels.end(), "td") == labels.end()) co_return;
  (void)co_await app->attend_window_async("td");
}

// Claims the trigger by renaming it, so that a file the watcher cannot take is never handled a
// second time; answers the claimed file's text, or none.
std::optional<std::string> claim_trigger(TriggerWatcherState& state) {
  const fs::path path = base::dirs_path_pub(kTriggerFile);
  fs::path claimed = path;
  claimed += ".claimed";
  std::error_code ec;
  fs::rename(path, claimed, ec);
  if (ec) {
    std::error_code exists_ec;
    if (!fs::exists(fs::symlink_status(path, exists_ec))) {
      state.claim_failure_logged = false;
      return std::nullopt;
    }
    if (!state.claim_failure_logged) {
      state.claim_failure_logged = true;
      base::log("[wsl-trigger] cannot claim {} ({}): left in place, not handled", path.string(), ec.message());
    }
    return std::nullopt;
  }
  state.claim_failure_logged = false;
  auto text = base::read_text_file(claimed);
  fs::remove(claimed, ec);
  if (!text) {
    base::log("[wsl-trigger] DROPPING an unreadable trigger (consumed anyway): {}", text.error());
    return std::nullopt;
  }
  return std::move(*text);
}

// The automatic resume check on a tick without an action; true when it starts a cascade.
boost::asio::awaitable<bool> resume_due(TriggerWatcherState& state, const TriggerOptions& timing,
                                        const TriggerReach& reach) {
  if (++state.idle_count < timing.idle_ticks_per_resume_check) co_return false;
  state.idle_count = 0;
  auto derive = [&clock = reach.clock] { return derived_setup_state_wsl(clock); };
  const std::string derived_state = co_await base::post_blocking("auto-resume-state", std::move(derive));
  if (derived_state == "complete") {
    state.resume_latched = false;
    co_return false;
  }
  std::error_code ec;
  if (!fs::exists(base::dirs_path_pub("tessaren-session.txt"), ec)) {
    state.resume_latched = false;
    co_return false;
  }
  auto read_length = [exec = reach.exec] { return credentials_length_in_workspace(exec); };
  const auto length = co_await base::post_blocking("auto-resume-credentials", std::move(read_length));
  if (!length || *length < kClaudeCredentialsMinLength) {
    state.resume_latched = false;
    co_return false;
  }
  if (state.resume_latched) co_return false;
  state.resume_latched = true;
  base::log(
      "[auto-resume] both sign-ins satisfied + cascade incomplete + idle — resuming setup (run_all) so a late sign-in "
      "never leaves you stuck");
  co_return true;
}

boost::asio::awaitable<void> run_one_step(shell::AppHandle app, const json& trigger, StepTable steps, base::Clock& clock) {
  const auto step_id = text_member(trigger, "step_id");
  if (!step_id) co_return;
  const StepResult result = co_await forward_wsl(std::move(steps), app, *step_id);
  if (result && result->find(kRebootPending) != std::string::npos) {
    base::log("[run_step] '{}' scheduled a WSL2-install restart — leaving blocked for auto-resume", *step_id);
  } else if (result) {
    mark_step_done(*step_id, *result);
    co_await clear_drama(app);
  } else {
    mark_step_failed(*step_id, result.error());
  }
  auto persist = [&clock] { persist_derived_setup_state("run_step", clock); };
  co_await base::post_blocking("run-step-persist", persist);
}

void sample_toast(const shell::AppHandle& app, std::string_view type, const std::string& message) {
  emit(app, "td-toast", {{"type", type}, {"sample_done", true}, {"message", message}});
}

boost::asio::awaitable<void> run_sample_prompt(shell::AppHandle app, const json& trigger, TriggerOptions timing,
                                               base::Clock& clock, StepTable steps) {
  const auto step_id = text_member(trigger, "step_id");
  if (!step_id) co_return;
  if (cascade_running()) {
    base::log("[sample-prompt] '{}' blocked — setup steps are running (no queueing)", *step_id);
    sample_toast(app, "info",
                 "Setup is still running its steps, so sample prompts are locked for now (they would collide with "
                 "setup's own typing). Feel free to browse the menu; try this one again once setup finishes.");
    co_return;
  }
  base::log("[sample-prompt] running '{}' (user-initiated from the Samples dropdown)", *step_id);
  sample_user_run().store(true);
  const std::optional<StepState> snapshot = step_state_snapshot(*step_id);
  const auto outcome = co_await base::within(clock, timing.sample_limit, forward_wsl(std::move(steps), app, *step_id));
  sample_user_run().store(false);
  restore_step_status(*step_id, snapshot);
  if (!outcome) {
    base::log("[sample-prompt] '{}' TIMED OUT after {}s — workspace busy / WSL serialized behind another op", *step_id,
              std::chrono::duration_cast<std::chrono::seconds>(timing.sample_limit).count());
    sample_toast(app, "warning", "The sample prompt timed out, the workspace was busy. Give it a moment, then try again.");
  } else if (*outcome) {
    sample_toast(app, "success", "Sample prompt sent: a new AI thread is running it.");
  } else {
    std::string error(base::trim_end(outcome->error()));
    if (const auto nl = error.rfind('\n'); nl != std::string::npos) error = error.substr(nl + 1);
    if (!error.empty() && error.back() == '\r') error.pop_back();
    const std::string line = error.empty() ? std::string("failed") : first_chars(error, kSampleErrorQuoted);
    base::log("[sample-prompt] '{}' failed: {}", *step_id, line);
    sample_toast(app, "warning", "Sample prompt didn't start: " + line);
  }
}

boost::asio::awaitable<void> run_virgin_reset(shell::AppHandle app, const json& trigger, TriggerOptions timing,
                                              const TriggerReach& reach) {
  base::Clock& clock = reach.clock;
  // The writer's options as they stand: consent is the writer's to give, never the watcher's.
  json options = json::object();
  if (trigger.is_object() && trigger.contains("options")) options = trigger.at("options");
  // Held through the relaunch, so that no cascade starts on a machine being wiped.
  std::optional<RunLockHold> hold = try_hold_run_lock();
  std::expected<json, std::string> outcome = std::unexpected(std::string(kLockedBySetup));
  if (hold) {
    outcome = co_await virgin_reset_wsl(
        app, options,
        {.clock = clock, .pauses = timing.reset, .exec = reach.exec, .removal = reach.removal, .home = reach.home,
         .queries = reach.queries});
  }
  base::log("[wsl-trigger] virgin_reset_wsl finished: {}", outcome_debug_text(outcome));
  if (!outcome) co_return;
  [[maybe_unused]] const auto marked =
      base::write_file_atomic(base::dirs_path_pub("wsl-rebuild-pending.flag"), "1", 0644);
  virgin_progress("restarting", "Restarting Tessaren Desktop to rebuild the workspace…", clock);
  emit(app, "setup-virgin-completed", {{"restart_required", true}, {"restarting", true}});
  base::log("[wsl-trigger] virgin reset OK → restarting app to rebuild (marker written)");
  co_await clock.sleep_for(timing.before_relaunch);
  if (app) app->restart();
}

boost::asio::awaitable<void> dispatch(shell::AppHandle app, const std::string& action, const json& trigger,
                                      TriggerOptions timing, TriggerReach reach) {
  base::log("[wsl-trigger] handling action='{}'", action);
  if (action == "sample_prompt") {
    co_await run_sample_prompt(app, trigger, timing, reach.clock, reach.steps);
    co_return;
  }
  if (action == "run_step") {
    co_await run_one_step(app, trigger, reach.steps, reach.clock);
    co_return;
  }
  if (action == "run_from") {
    // The control API shows the panel and tells the page itself for this request.
    base::log("[wsl-trigger] unknown action 'run_from'");
    co_return;
  }
  emit(app, "setup-panel-show", {{"reason", "wsl-cascade"}, {"action", action}});
  co_await bring_forward(app);
  co_await reach.clock.sleep_for(timing.panel_shown);
  base::log("[wsl-trigger] SetupPanel forced visible before running '{}'", action);
  if (action == "run_all") {
    const bool force = trigger.is_object() && trigger.value("force", json()) == json(true);
    const json outcome = co_await reach.cascade.run_all(app, force);
    base::log("[setup-trigger] setup run finished: {}", outcome_debug_text(outcome));
  } else if (action == "virgin_reset") {
    co_await run_virgin_reset(app, trigger, timing, reach);
  } else {
    base::log("[wsl-trigger] unknown action '{}'", action);
  }
}

}  // namespace

std::atomic<bool>& sample_user_run() {
  // The program runs one sample prompt at a time, for the whole process.
  static std::atomic<bool> flag{false};
  return flag;
}

std::string outcome_debug_text(const std::expected<json, std::string>& outcome) {
  return outcome ? "Ok(" + base::debug_form(outcome->dump()) + ")" : "Err(" + base::debug_form(outcome.error()) + ")";
}

boost::asio::awaitable<void> trigger_tick(shell::AppHandle app, TriggerWatcherState& state, TriggerOptions timing,
                                          TriggerReach reach) {
  json trigger;
  std::string action;
  if (const auto text = claim_trigger(state)) {
    try {
      trigger = json::parse(*text);
      if (const auto named = text_member(trigger, "action"); named && !named->empty()) {
        action = *named;
      } else {
        base::log("[wsl-trigger] DROPPING a trigger with no usable 'action' (consumed anyway): {}",
                  first_chars(*text, kRawQuoted));
      }
    } catch (const json::exception& e) {
      base::log("[wsl-trigger] DROPPING an unparseable trigger (consumed anyway): {} | raw: {}", e.what(),
                first_chars(*text, kRawQuoted));
    }
    if (const auto ts = time_stamp(trigger)) {
      const auto now = static_cast<std::int64_t>(reach.clock.unix_ms() / 1000);
      const std::int64_t age = now > *ts ? now - *ts : 0;
      if (age >= timing.stale_after_secs) {
        base::log(
            "[wsl-trigger] DROPPING stale trigger action='{}' (queued {}s ago) — a trigger is a 'now' request, not a "
            "boot replay",
            action, age);
        action.clear();
      }
    }
  }
  if (action.empty()) {
    if (!co_await resume_due(state, timing, reach)) co_return;
    action = "run_all";
    trigger = json{{"action", "run_all"}};
  }
  co_await dispatch(app, action, trigger, timing, std::move(reach));
}

boost::asio::awaitable<void> watch_triggers(shell::AppHandle app, TriggerOptions timing, TriggerReach reach) {
  base::log("[setup-trigger] backend poller armed ({})", base::dirs_path_pub(kTriggerFile).string());
  TriggerWatcherState state;
  for (;;) {
    co_await reach.clock.sleep_for(timing.tick);
    co_await trigger_tick(app, state, timing, reach);
  }
}

}  // namespace td::setup
