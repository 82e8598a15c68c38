#include "setup/cascade/cascade.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/editor_coordination.h"
#include "base/log.h"
#include "base/setup_flags.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "core/bridge/bridge.h"
#include "cloud/signin_probe.h"
#include "setup/cascade/banners.h"
#include "setup/cascade/cascade_timing.h"
#include "setup/cascade/halt_screens.h"
#include "setup/cascade/quiet_step_watchdog.h"
#include "setup/cascade/setup_helpers.h"
#include "setup/cascade/setup_platform.h"
#include "setup/cascade/step_log.h"
#include "setup/cascade/step_runner.h"
#include "setup/cascade/step_shots.h"
#include "core/setup/store/derived_state.h"
#include "core/setup/store/progress_records.h"
#include "core/setup/store/step_list.h"
#include "core/setup/store/step_store.h"
#include "core/telemetry/telemetry.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/machine_queries.h"
#include "workspace/image/image_download.h"
#include "workspace/image/image_source.h"

namespace td::setup {

namespace {


constexpr std::string_view kEnsureWorkspace = "ensure-workspace";

std::atomic<bool>& run_lock() {
  // The process runs one set-up cascade at a time.
  static std::atomic<bool> lock{false};
  return lock;
}

// Releases the run lock however the run ends, a dropped run included.
struct LockGuard {
  ~LockGuard() { run_lock().store(false); }
};

// Takes the set-up overlay down however the run ends, also for a run that never showed it.
struct GlassGuard {
  shell::AppHandle app;
  ~GlassGuard() {
    try {
      if (app) app->emit("setup-glass", {{"active", false}});
    } catch (...) {
    }
  }
};

// Owns the editor for the step loop. The end of a run lowers the flag itself; a run dropped
// half-way lowers it here, so that healers and launch tasks never wait on a cascade that is gone.
class EditorOwnership {
 public:
  EditorOwnership() { base::set_cascade_active(true); }
  ~EditorOwnership() { release(); }
  EditorOwnership(const EditorOwnership&) = delete;
  EditorOwnership& operator=(const EditorOwnership&) = delete;
  void release() {
    if (!owned_) return;
    owned_ = false;
    base::set_cascade_active(false);
  }

 private:
  bool owned_ = true;
};

template <class... Args>
void run_log(fmt::format_string<Args...> format, Args&&... args) {
  base::log("[run_all] {}", fmt::format(format, std::forward<Args>(args)...));
}

StepStatus status_in(const StepMap& map, std::string_view id) {
  const auto it = map.find(id);
  return it == map.end() ? StepStatus::pending : it->second.status;
}

std::uint64_t ms_since(const base::Clock& clock, base::TimePoint start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
}

bool early_workspace_step(std::string_view id) {
  return id == "ensure-workspace" || id == "wait-codeserver" || id == "os-baseline" || id == "update-packages";
}

template <class Fn>
auto blocking(std::string name, Fn fn) {
  return base::post_blocking(std::move(name), std::move(fn));
}

struct StepTries {
  StepResult result;
  std::uint32_t attempts = 0;
};

// The tries of one step with the waits between them. A body that throws fails its try with the
// exception's text; only a cancelled run ends the tries with an exception.
boost::asio::awaitable<StepTries> try_step(shell::AppHandle app, std::string id, std::uint32_t limit,
                                           std::uint32_t number, std::size_t total, CascadePacing pacing) {
  const CascadePauses& timing = pacing.pauses;
  for (std::uint32_t attempt = 1;; ++attempt) {
    StepResult result = std::unexpected(std::string());
    try {
      result = co_await forward_wsl(pacing.steps, app, id);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      base::report_task_failure("setup-step " + id, std::current_exception());
      result = std::unexpected(fmt::format("{}: {}", id, e.what()));
    } catch (...) {
      base::report_task_failure("setup-step " + id, std::current_exception());
      result = std::unexpected(fmt::format("{}: {}", id, base::exception_text(std::current_exception())));
    }
    if (result) co_return StepTries{std::move(result), attempt};
    if (attempt >= limit || result.error().code() == StepFailure::Code::held_port) {
      co_return StepTries{std::move(result), attempt};
    }
    const std::string reason = retry_reason(result.error());
    run_log("step '{}' attempt {}/{} failed — retrying: {}", id, attempt, limit, reason);
    write_progress(progress_retry(number, total, id, attempt, limit, reason));
    co_await pacing.clock.sleep_for(timing.retry_unit * attempt);
  }
}

// The start-up lines of a run that has to look at the machine, written to ensure-workspace's live
// log; whether the machine is present.
// Whether a browser sign-in callback on the loopback interface reaches the workspace; neither yes
// nor no when the probe's listener could not be started.
telemetry::SigninReach signin_reach() {
  const auto reachable = cloud::signin_probe().get()->run();
  if (!reachable) return telemetry::SigninReach::undetermined;
  return *reachable ? telemetry::SigninReach::yes : telemetry::SigninReach::no;
}

boost::asio::awaitable<bool> check_machine_logged(shell::AppHandle app,
                                                  std::shared_ptr<const workspace::MachineQueries> queries,
                                                  const base::Clock& clock) {
  bool present = false;
  {
    WslStepLog log(std::string(kEnsureWorkspace), app, clock);
    log.log("Starting setup: we'll run all the setup steps for you automatically. Sit tight, we've got you.");
    log.log("First we check this computer so we can build your workspace:");
    log.log(fmt::format("  $ {}   (is the Velk-Workspace machine image present?)", workspace::shown_wsl_cmd("-l -q")));
    auto ask = [queries] { return queries->registered(); };
    const auto registered = co_await blocking("setup-machine-check", std::move(ask));
    if (registered) {
      present = *registered;
      log.log(fmt::format("  ✓ check done, {}",
                          present ? "the Velk-Workspace machine is imported" : "no workspace machine imported yet"));
    }
    log.log(present ? "  ✓ found your existing Velk-Workspace machine."
                    : "  → no workspace machine yet, we'll download + import the golden image for you.");
    (void)log.finish();
  }
  // The live log marked the step running; it is not running.
  auto lock = lock_step_store();
  StepMap map = load_state();
  if (const auto it = map.find(kEnsureWorkspace); it != map.end() && it->second.status == StepStatus::running) {
    it->second.status = StepStatus::pending;
  }
  save_state(map);
  co_return present;
}

// The halt of a step that failed for good (the step store, the progress line and the log are
// already written): its screen, and its banner unless a sign-in banner is up.
boost::asio::awaitable<void> show_halt(shell::AppHandle app, std::string id, StepFailure failure,
                                       telemetry::CascadeRecorder recorder, workspace::ImageChecks image) {
  auto explain = [id, failure, image = std::move(image)] {
    std::optional<VirtFacts> facts;
    // This platform knows no hypervisor vendor and cannot tell whether the processor offers
    // virtualization.
    if (is_virtualization_error(id, failure)) facts = VirtFacts{};
    return halt_explainer(id, failure, facts, image);
  };
  const HaltScreen screen = co_await blocking("setup-halt-screen", std::move(explain));
  if (claude_drama_active().load()) {
    run_log("step '{}' failed but a bespoke Claude drama is active, keeping it, NOT showing the generic banner", id);
    co_return;
  }
  if (!only_action(screen.actions)) co_await show_drama(app, "error", screen.body);
  const nlohmann::json banner = halt_banner(id, screen);
  remember_halt_banner(banner, recorder);
  if (app) app->emit("setup-banner", banner);
}

}  // namespace

bool cascade_running() { return run_lock().load(); }

RunLockHold::~RunLockHold() {
  if (held_) run_lock().store(false);
}

std::optional<RunLockHold> try_hold_run_lock() {
  if (run_lock().exchange(true)) return std::nullopt;
  return RunLockHold();
}

boost::asio::awaitable<CascadeRefusal> halt_before_steps(shell::AppHandle app, std::string step_id, std::string reason,
                                                         telemetry::CascadeRecorder recorder,
                                                         workspace::ImageChecks image) {
  base::log("[run_all_wsl] HALT before any step: {}", reason);
  set_step(step_id, StepStatus::failed, reason);
  recorder.step_start(step_id);
  recorder.step_end(step_id, false, 0, reason);
  auto explain = [step_id, reason, image = std::move(image)] {
    return halt_explainer(step_id, reason, std::nullopt, image);
  };
  const HaltScreen screen = co_await blocking("setup-halt-screen", std::move(explain));
  co_await show_drama(app, "error", screen.body);
  const nlohmann::json banner = halt_banner(step_id, screen);
  remember_halt_banner(banner, recorder);
  if (app) app->emit("setup-banner", banner);
  co_return CascadeRefusal{CascadeRefusalCode::halted_before_steps, std::nullopt,
                          nlohmann::json{{"complete", 0},
                                         {"fail", 1},
                                         {"failures", nlohmann::json::array({{{"error", reason}, {"step", step_id}}})},
                                         {"halted_before_steps", true},
                                         {"total", step_defs_wsl().size()}}};
}

namespace {

// The run itself: its record, or why it ran no step.
boost::asio::awaitable<std::expected<nlohmann::json, CascadeRefusal>> run_cascade(shell::AppHandle app, bool force,
                                                                                  CascadePacing pacing) {
  // Admission.
  if (run_lock().exchange(true)) {
    run_log("already running — ignoring duplicate invocation");
    co_return std::unexpected(CascadeRefusal{CascadeRefusalCode::already_running, std::nullopt,
                                             nlohmann::json{{"reason", "already_running"}, {"skipped", true}}});
  }
  LockGuard lock;
  // Shared with the questions on the blocking pool, which may outlive this frame.
  const auto queries = std::make_shared<const workspace::MachineQueries>(pacing.workspace.queries);

  // Host pre-checks: no step state is written here.
  if (const auto arch = unsupported_cpu_arch()) {
    run_log("processor architecture {} is not supported: skipping the golden image prefetch", *arch);
  } else {
    auto ask = [queries] { return queries->registered(); };
    const auto registered = co_await blocking("setup-machine-check", std::move(ask));
    if (!registered || !*registered) {
      auto check = [disk_room = pacing.workspace.image.disk_room] { return disk_room(); };
      const auto room = co_await blocking("setup-disk-check", std::move(check));
      if (!room) {
        co_return std::unexpected(co_await halt_before_steps(app, std::string(kEnsureWorkspace), room.error(),
                                                             pacing.recorder, pacing.workspace.image));
      }
      run_log("no workspace distro yet: prefetching the golden image in the background");
      pacing.workspace.prefetch.start();
    }
  }
  const bool glass = base::setup_flag_or("vscode_setup_glass", false);
  if (glass && app) app->emit("setup-glass", {{"active", true}});
  GlassGuard glass_guard{app};
  claude_drama_active().store(false);
  const std::vector<StepDef> steps = step_defs_wsl();

  // Start-up lines and the machine check.
  bool machine_present = false;
  if (!force && status_in(load_state(), kEnsureWorkspace) == StepStatus::done) {
    auto ask = [queries] { return queries->registered(); };
    machine_present = (co_await blocking("setup-machine-check", std::move(ask))).value_or(false);
  } else {
    machine_present = co_await check_machine_logged(app, queries, pacing.clock);
  }
  const bool claimed_ready = status_in(load_state(), kEnsureWorkspace) == StepStatus::done;

  // A fresh run or a resume.
  const auto fresh_run = [&] {
    clear_state();
    run_log("cleared state: fresh run (force={}, distro_real={}, state_claimed_ready={})", force, machine_present,
            claimed_ready);
  };
  if (force) {
    fresh_run();
  } else if (claimed_ready && !machine_present) {
    fresh_run();
  } else {
    if (claimed_ready) {
      auto summarise = [queries] { return queries->summary(); };
      const nlohmann::json summary = co_await blocking("setup-status-summary", std::move(summarise));
      const auto reachable = summary.is_object() ? summary.find("host_reachable") : summary.end();
      if (summary.is_object() && reachable != summary.end() && reachable->is_boolean() && reachable->get<bool>()) {
        run_log("resume: distro up AND code-server reachable — keeping ensure-workspace done");
      } else {
        {
          auto store_lock = lock_step_store();
          StepMap map = load_state();
          map.erase(std::string(kEnsureWorkspace));
          map.erase(std::string("wait-codeserver"));
          save_state(map);
        }
        run_log("resume: distro up but code-server NOT reachable on host, demoted ensure-workspace + wait-codeserver "
                "to re-run (editor was dead)");
      }
    }
    run_log("resume: keep done steps, run from first non-done (distro_real={})", machine_present);
  }

  // The step loop.
  const StepMap snapshot = load_state();
  clear_halt_banner();
  run_log("start: force={} steps={} state_entries={}", force, steps.size(), snapshot.size());
  EditorOwnership ownership;
  const auto run_start = pacing.clock.now();
  std::uint32_t completed = 0;
  std::uint32_t failed = 0;
  bool signin_asked = false;
  bool approval_asked = false;
  std::vector<TimingEntry> timings;
  nlohmann::json failures = nlohmann::json::array();

  for (const StepDef& def : steps) {
    const std::string id(def.id);
    const StepStatus was = status_in(snapshot, id);
    if (was == StepStatus::done) {
      run_log("SKIP '{}' (already done)", id);
      ++completed;
      continue;
    }
    if (was == StepStatus::running && !force && base::current_setup_step() == id) {
      run_log("SKIP '{}' (executing RIGHT NOW — not relaunching over live work)", id);
      continue;
    }
    if (!early_workspace_step(id)) {
      if (!signin_asked) {
        signin_asked = true;
        request_velk_signin_early(app, pacing.recorder);
      }
      if (!approval_asked) {
        approval_asked = true;
        auto ask = [] {
          return bridge::send_command("request_install_approval",
                                      {{"maxMinutes", 45},
                                       {"reason", "Velk Tessaren setup: unattended control while the workspace is set up"}});
        };
        const auto approval = co_await blocking("setup-install-approval", std::move(ask));
        if (!approval) {
          run_log("install-approval not available ({}), continuing with per-verb prompts", approval.error());
        } else {
          const std::string text = approval->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
          run_log("install-approval consent surfaced in vb: {}", base::utf8_prefix(text, 160));
        }
      }
    }
    run_log("RUN '{}' (status was {})", id, status_log_name(was));
    const auto step_start = pacing.clock.now();
    pacing.recorder.step_start(id);
    if (glass && app) app->emit("setup-glass", {{"active", true}, {"step", id}});
    const std::uint32_t number = completed + failed + 1;
    write_progress(progress_running(number, steps.size(), id));
    const std::uint32_t limit = id == kEnsureWorkspace ? 1 : 3;
    step_last_log_ms().store(pacing.clock.unix_ms());

    StepTries tries;
    {
      using namespace boost::asio::experimental::awaitable_operators;
      auto attempts = try_step(app, id, limit, number, steps.size(), pacing);
      auto watchdog = quiet_step_watchdog(app, id, std::string(def.label), pacing);
      // The watchdog never ends by itself: the end of the last try ends it.
      auto raced = co_await (std::move(attempts) || std::move(watchdog));
      tries = std::move(std::get<0>(raced));
    }

    const std::uint64_t ms = ms_since(pacing.clock, step_start);
    const bool ok = tries.result.has_value();
    run_log("DONE '{}' in {}s ({})", id, seconds_text(ms), ok ? "ok" : "failed");
    timings.push_back({id, ms, ok});
    pacing.recorder.step_end(id, ok, ms, ok ? std::string() : tries.result.error());

    if (ok) {
      set_step(id, StepStatus::done, *tries.result);
      ++completed;
      write_progress(progress_done(number, steps.size(), id));
      co_await capture_step_shot(app, number, id, "done", pacing.pauses.shots, pacing.clock);
      continue;
    }

    // Halt.
    const std::string failure = tries.result.error();
    set_step(id, StepStatus::failed, failure);
    reset_downstream(id);
    write_progress(progress_failed(number, steps.size(), id, tries.attempts, failure));
    ++failed;
    failures.push_back({{"error", failure}, {"step", id}});
    run_log("HALT: step '{}' failed after {} attempts; not advancing to later steps", id, tries.attempts);
    co_await show_halt(app, id, tries.result.error(), pacing.recorder, pacing.workspace.image);
    break;
  }

  // The end of the run.
  persist_derived_setup_state("run_all", pacing.clock);
  const std::uint64_t total_ms = ms_since(pacing.clock, run_start);
  record_run_timing(timings, total_ms, force, pacing.clock);
  if (failed == 0 && derived_setup_state_wsl(pacing.clock) == "complete") {
    const std::string mode = base::live_wsl_net_mode();
    auto probe = [] { return signin_reach(); };
    const telemetry::SigninReach reach = co_await blocking("setup-signin-probe", std::move(probe));
    pacing.recorder.setup_complete(total_ms, mode.empty() ? std::nullopt : std::optional<std::string>(mode), reach);
  }
  ownership.release();
  auto end_approval = [] { return bridge::send_command("end_install_approval", nlohmann::json::object()); };
  const auto ended = co_await blocking("setup-install-approval-end", std::move(end_approval));
  if (!ended) {
    run_log("could not close the install-approval window ({}); it expires on its own cap", ended.error());
  } else {
    run_log("install-approval window closed, normal prompting restored");
  }
  co_return nlohmann::json{{"completed", completed}, {"failed", failed},          {"failures", std::move(failures)},
                           {"ok", failed == 0},     {"timings", timings_json(timings)}, {"total", steps.size()},
                           {"total_ms", total_ms}};
}

}  // namespace

boost::asio::awaitable<nlohmann::json> run_all_wsl(shell::AppHandle app, bool force, CascadePacing pacing) {
  auto run = co_await run_cascade(std::move(app), force, std::move(pacing));
  if (!run) co_return run.error().answer();
  co_return std::move(*run);
}

}  // namespace td::setup
