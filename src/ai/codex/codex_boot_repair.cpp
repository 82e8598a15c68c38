#include "ai/codex/codex_boot_repair.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/ai/activation.h"
#include "ai/census/census.h"
#include "ai/codex/scripts.h"
#include "ai/history/history_listing.h"
#include "ai/mirror/codex_parked_heal.h"
#include "ai/mirror/reconnect_watcher.h"
#include "ai/mirror/sweeper.h"
#include "ai/mirror/tab_keep.h"
#include "ai/pages/chat_contexts.h"
#include "ai/pages/extension_client.h"
#include "ai/pages/workbench_eval.h"
#include "ai/sessions/workspace_scripts.h"
#include "core/ai/shared_stores.h"
#include "ai/tabs/tab_close.h"
#include "core/ai/thread_cache.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/module_info.h"
#include "base/process_stores.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "core/workspace/exec/editor_wake.h"

namespace td::ai {

using nlohmann::json;

namespace {

constexpr std::uint8_t kSpent = 4;
constexpr std::uint64_t kRecoveryWindowSecs = 180;
constexpr std::int64_t kTimeoutWindowSecs = 300;

std::uint8_t attempts_of(const CodexRepairState& state, const std::string& resource) {
  const auto found = state.attempts.find(resource);
  return found == state.attempts.end() ? 0 : found->second;
}

void bump(std::uint8_t& count) {
  if (count < 255) ++count;
}

// Every census thread of type "codex" (terminal tabs included), in census order.
std::vector<const json*> codex_threads(const json& census) {
  std::vector<const json*> found;
  const json* groups = base::json_member(census, "groups");
  if (!groups || !groups->is_array()) return found;
  for (const json& group : *groups) {
    const json* threads = base::json_member(group, "threads");
    if (!threads || !threads->is_array()) continue;
    for (const json& thread : *threads) {
      if (base::json_text_or(thread, "type", "") == "codex") found.push_back(&thread);
    }
  }
  return found;
}

struct CodexTab {
  std::string res;
  bool instantiated = false;
};

// The `wid` of every answer that reports a dead page ("" for a page without an id).
std::vector<std::string> dead_ids_of(const std::vector<json>& answers) {
  std::vector<std::string> ids;
  for (const json& answer : answers) {
    if (base::json_true(answer, "td_cx_dead")) ids.push_back(base::json_text_or(answer, "wid", ""));
  }
  return ids;
}

bool visible_dead_page(const std::vector<json>& answers) {
  return std::any_of(answers.begin(), answers.end(), [](const json& answer) {
    return base::json_true(answer, "td_cx_dead") && base::json_true(answer, "visible");
  });
}

// The resources of the Codex threads a dead page belongs to: through the front web view of their
// group (`wv`, the active tab's own) or through any web view laid over their group (`wv_pool`).
std::set<std::string> dead_owners(const json& census, const std::vector<std::string>& dead_ids) {
  const auto is_dead = [&](const json& id) {
    return id.is_string() && !id.get_ref<const std::string&>().empty() &&
           std::find(dead_ids.begin(), dead_ids.end(), id.get_ref<const std::string&>()) != dead_ids.end();
  };
  std::set<std::string> owned;
  for (const json* thread : codex_threads(census)) {
    const std::string res = base::json_text_or(*thread, "res", "");
    if (res.empty()) continue;
    const json* wv = base::json_member(*thread, "wv");
    bool by_pool = false;
    if (const json* pool = base::json_member(*thread, "wv_pool"); pool && pool->is_array()) {
      by_pool = std::any_of(pool->begin(), pool->end(), is_dead);
    }
    if ((wv && is_dead(*wv)) || by_pool) owned.insert(res);
  }
  return owned;
}

}  // namespace

CodexRepair::CodexRepair(Boundaries boundaries) : CodexRepair(std::move(boundaries), Options{}) {}
CodexRepair::CodexRepair(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(std::move(options)) {
  if (!boundaries_.history) {
    // The read holds its own copy of the runner while it runs.
    boundaries_.history = [scripts = boundaries_.scripts]() -> boost::asio::awaitable<std::optional<json>> {
      co_return co_await ai_threads_extra_history_fresh(scripts);
    };
  }
}

boost::asio::awaitable<void> CodexRepair::store_fresh_census() {
  const json fresh = co_await boundaries_.census.run(CensusContext{}, CensusLimits{});
  if (base::json_true(fresh, "ok")) ai_threads_cache_put(boundaries_.cache, fresh, boundaries_.clock);
}

boost::asio::awaitable<std::expected<json, Refusal>> CodexRepair::close_step(std::string resource) {
  // The close and the reopen are limited in real time, and the close looks again for the tab in
  // real time: they wait on the editor's pages, which no test clock moves, and a clock that skips
  // its waits would end them before the page answered.
  auto closing =
      ai_threads_close_tab_by_resource(boundaries_.frames, std::move(resource), options_.close, base::system_clock());
  const std::optional<json> closed = co_await base::within(options_.close_limit, std::move(closing));
  if (closed) co_return *closed;
  co_return std::unexpected(Refusal{RefusalCode::close_timed_out, "close timed out"});
}

boost::asio::awaitable<std::expected<json, Refusal>> CodexRepair::reopen_step(std::string id) {
  if (id == "new" && !boundaries_.new_tab) {
    co_return Refusal{RefusalCode::chord_unavailable, "new tab via keybinding not available in this build"}.answer();
  }
  if (id != "new" && !boundaries_.resume) {
    co_return Refusal{RefusalCode::resume_unavailable, std::string(base::kNotAvailable)}.answer();
  }
  auto opening = id == "new" ? boundaries_.new_tab("codex") : boundaries_.resume("codex", id);
  const std::optional<json> opened = co_await base::within(options_.reopen_limit, std::move(opening));
  if (opened) co_return *opened;
  co_return std::unexpected(Refusal{RefusalCode::reopen_timed_out, "reopen timed out after 60s"});
}

namespace {

// Whether a step's answer says it worked.
bool step_ok(const std::expected<json, Refusal>& step) { return step && base::json_true(*step, "ok"); }

}  // namespace

// The gate of the backend and what it asks for; every failure ends only this step.
boost::asio::awaitable<void> CodexRepair::backend_step() {
  const CodexBackend& backend = boundaries_.backend;
  const std::optional<json> report = co_await backend.probe(false);
  if (!report) co_return;
  const CodexGate gate = codex_runtime_gate(*report);
  switch (gate.kind) {
    case CodexGate::Kind::blocked:
      base::log("[ai-threads] codex repair: {}", codex_runtime_line(gate));
      backend.notify(gate);
      // The starter itself starts nothing while a swapper runs.
      backend.start_swapper();
      break;
    case CodexGate::Kind::ready: {
      const CodexOutcome switched = co_await backend.swap(*report);
      if (!switched) {
        base::log("[ai-threads] codex repair: switch-over failed: {}", switched.error());
        break;
      }
      base::log("[ai-threads] codex repair: {}", *switched);
      backend.toast("success", "Codex is back",
                  fmt::format("{}. Reopening the Codex tabs that were waiting.", *switched), 8000);
      break;
    }
    case CodexGate::Kind::deferred: {
      const std::string line = codex_runtime_line(gate);
      if (ai_threads_dedupe_logged_insert("codex-deferred|" + line)) base::log("[ai-threads] codex repair: {}", line);
      break;
    }
    case CodexGate::Kind::orphaned: {
      base::log("[ai-threads] codex repair: {}", codex_runtime_line(gate));
      const CodexOutcome stopped = co_await backend.recover_orphan(gate.pid);
      if (!stopped) {
        base::log("[ai-threads] codex repair: orphaned backend not replaced: {}", stopped.error());
        break;
      }
      backend.toast("success", "Codex is back",
                  fmt::format("{}. Your Claude chats reload; their conversations are kept.", *stopped), 12000);
      break;
    }
    case CodexGate::Kind::consistent:
    case CodexGate::Kind::unreadable:
      break;
  }
}

// Reopens the tabs that waited on a backend that was replaced; true when the cycle ends here.
boost::asio::awaitable<bool> CodexRepair::switch_follow_up(CodexRepairState& state,
                                                          const std::vector<std::string>& rows) {
  const std::int64_t swapped = boundaries_.backend.swapped_at();
  if (swapped <= state.last_switch_seen) co_return false;
  // A new backend starts every tab's count afresh.
  state.last_switch_seen = swapped;
  state.attempts.clear();
  state.orphans.clear();
  if (rows.empty()) co_return false;
  const bool possible = co_await repair_possible();
  if (!possible) co_return false;
  base::log("[ai-threads] codex repair: backend switched, reopening {} codex tab(s) that were waiting on the old one",
            rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string& resource = rows[i];
    bump(state.attempts[resource]);
    const bool reopened = co_await close_reopen(resource);
    if (reopened) {
      ++state.reopened;
      state.attempts.erase(resource);
    } else {
      state.orphans.push_back(resource);
    }
    if (i + 1 < rows.size()) co_await boundaries_.clock.sleep_for(options_.between_tabs);
  }
  base::log("[ai-threads] codex repair: {} of {} reopened after the switch", state.reopened, rows.size());
  co_await store_fresh_census();
  co_return true;
}

// Reopens the tabs whose reopen failed before; false when the history is unreadable (the cycle ends).
boost::asio::awaitable<bool> CodexRepair::orphan_retry(CodexRepairState& state) {
  if (state.orphans.empty()) co_return true;
  const bool possible = co_await repair_possible();
  if (!possible) {
    base::log("[ai-threads] codex repair: {} orphan(s) waiting, but codex history is unreadable right now (WSL "
              "waking?); retrying next cycle without burning attempts",
              state.orphans.size());
    co_return false;
  }
  std::vector<std::string> work;
  work.swap(state.orphans);
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < work.size(); ++i) {
    const std::string& resource = work[i];
    std::uint8_t count = state.attempts[resource];
    if (count >= kSpent) {
      base::log("[ai-threads] codex repair: giving up on {} after {} attempts (reopen it from History)", resource,
                count);
      continue;
    }
    state.attempts[resource] = static_cast<std::uint8_t>(count + 1);
    const std::expected<json, Refusal> opened = co_await reopen_step(resource);
    if (step_ok(opened)) {
      base::log("[ai-threads] codex repair: orphan {} reopened on retry", resource);
      state.attempts.erase(resource);
      ++state.reopened;
    } else {
      kept.push_back(resource);
    }
    if (i + 1 < work.size()) co_await boundaries_.clock.sleep_for(options_.between_orphans);
  }
  state.orphans = std::move(kept);
  co_return true;
}


boost::asio::awaitable<bool> CodexRepair::close_reopen(std::string resource) {
  const std::expected<json, Refusal> closed = co_await close_step(resource);
  if (!step_ok(closed)) {
    base::log("[codex-runtime] could not close {} ({}), skipping", resource,
              closed ? base::json_text_or(*closed, "error", "?") : closed.error().error);
    co_return false;
  }
  co_await boundaries_.clock.sleep_for(options_.before_reopen);
  const std::expected<json, Refusal> opened = co_await reopen_step(resource);
  co_return step_ok(opened);
}

boost::asio::awaitable<bool> CodexRepair::repair_tab(CodexRepairState& state, std::string resource,
                                                    CodexRepairPath path) {
  const bool background = path == CodexRepairPath::background;
  bump(state.attempts[resource]);
  const std::expected<json, Refusal> closed = co_await close_step(resource);
  if (!step_ok(closed)) {
    if (!background) base::log("[ai-threads] codex repair: could not close {}, skipping", resource);
    co_return false;
  }
  co_await boundaries_.clock.sleep_for(options_.before_reopen);
  const std::expected<json, Refusal> opened = co_await reopen_step(resource);
  if (step_ok(opened)) {
    if (background) {
      base::log("[ai-threads] codex repair: {} -> reopened ok (background path)", resource);
    } else {
      base::log("[ai-threads] codex repair: {} -> reopened ok", resource);
    }
    state.attempts.erase(resource);
    ++state.reopened;
  } else {
    if (!background) base::log("[ai-threads] codex repair: {} closed but reopen FAILED, will retry", resource);
    state.orphans.push_back(resource);
  }
  co_await boundaries_.clock.sleep_for(options_.between_tabs);
  co_return true;
}

boost::asio::awaitable<void> CodexRepair::scan_and_repair(CodexRepairState& state, bool timed_out) {
  const std::optional<json> census = ai_threads_cache_get(boundaries_.cache, kLastCensusAge, boundaries_.clock);
  if (!census) co_return;

  std::vector<CodexTab> codex_tabs;
  std::vector<std::string> front_dead;
  const std::uint8_t threshold = state.cycle < 6 ? 2 : 3;
  for (const json* thread : codex_threads(*census)) {
    const std::string res = base::json_text_or(*thread, "res", "");
    if (base::json_true(*thread, "tui") || res.empty()) continue;
    const bool instantiated = base::json_true(*thread, "instantiated");
    if (base::json_true(*thread, "active") && !instantiated) {
      std::uint8_t& stall = state.front_stall[res];
      bump(stall);
      if (stall >= threshold) front_dead.push_back(res);
    } else {
      state.front_stall.erase(res);
    }
    codex_tabs.push_back({res, instantiated});
  }

  // A front tab whose renderer was disposed.
  if (!front_dead.empty()) {
    const bool possible = co_await repair_possible();
    if (possible) {
      for (const std::string& res : front_dead) {
        if (attempts_of(state, res) >= kSpent) continue;
        state.front_stall.erase(res);
        base::log("[ai-threads] codex repair: front tab {} uninstantiated for 3 cycles with no webview context "
                  "(disposed renderer), repairing",
                  res);
        co_await repair_tab(state, res, CodexRepairPath::front);
      }
      co_await store_fresh_census();
      co_return;
    }
    base::log("[ai-threads] codex repair: {} front-dead tab(s) detected, but codex history is unreadable (WSL "
              "waking?); keeping the dead tab(s) until a reopen is possible",
              front_dead.size());
  }

  // Background tabs Codex timed out on.
  std::vector<std::string> background;
  for (const CodexTab& tab : codex_tabs) {
    if (!tab.instantiated && attempts_of(state, tab.res) < kSpent) background.push_back(tab.res);
  }
  if (!background.empty() && timed_out) {
    const bool possible = co_await repair_possible();
    if (possible) {
      base::log("[ai-threads] codex repair: renderer_ready_timeout in the extension log + {} uninstantiated codex "
                "tab(s), repairing (background-tab path)",
                background.size());
      for (const std::string& res : background) co_await repair_tab(state, res, CodexRepairPath::background);
      co_await store_fresh_census();
      co_return;
    }
  }

  // Pages showing Codex's start-up error.
  if (!codex_tabs.empty()) {
    const std::vector<json> answers = co_await ai_threads_collect_contexts(boundaries_.frames, webview::GateContext{},
                                                                           std::string(codex_dead_page_script()));
    const std::vector<std::string> dead_ids = dead_ids_of(answers);
    if (!dead_ids.empty()) {
      const std::set<std::string> owned = dead_owners(*census, dead_ids);
      bool treat_all = false;
      if (owned.empty()) {
        const bool recent = co_await timeout_recent(kTimeoutWindowSecs);
        treat_all = recent;
        if (recent) {
          base::log("[ai-threads] codex repair: {} dead context(s) with no id to attribute + a recent "
                    "renderer_ready_timeout: treating every codex tab as a candidate",
                    dead_ids.size());
        } else {
          base::log("[ai-threads] codex repair: {} dead context(s) but none owned by a current tab and no recent "
                    "timeout in the log, ignoring",
                    dead_ids.size());
        }
      }
      std::vector<std::string> candidates;
      for (const CodexTab& tab : codex_tabs) {
        // A tab without a live composer that owns a dead page; under treat_all every tab counts.
        const bool owns_dead = !tab.instantiated && owned.contains(tab.res);
        if (attempts_of(state, tab.res) >= kSpent) {
          if (owns_dead && ai_threads_dedupe_logged_insert("cap|" + tab.res)) {
            base::log("[ai-threads] codex repair: {} is dead but its repair attempts are spent this run; reopen it "
                      "from History (or restart TD) to reset",
                      tab.res);
          }
          continue;
        }
        if (treat_all || owns_dead) candidates.push_back(tab.res);
      }
      if (!candidates.empty()) {
        const bool possible = co_await repair_possible();
        if (!possible) {
          base::log("[ai-threads] codex repair: {} dead tab(s) detected, but codex history is unreadable (WSL "
                    "waking?); keeping them until a reopen is possible",
                    candidates.size());
          candidates.clear();
        }
      }
      if (!candidates.empty()) {
        base::log("[ai-threads] codex repair: {} dead context(s), repairing {} tab(s)", dead_ids.size(),
                  candidates.size());
        for (const std::string& res : candidates) {
          const bool closed = co_await repair_tab(state, res, CodexRepairPath::dead_page);
          if (!closed) continue;
          const std::vector<json> again = co_await ai_threads_collect_contexts(
              boundaries_.frames, webview::GateContext{}, std::string(codex_dead_page_script()));
          if (!visible_dead_page(again)) {
            base::log("[ai-threads] codex repair: no visible error page left, done");
            break;
          }
        }
      }
    }
  }

  // Clean-up: the stale notifications, and what this cycle reopened for the census's readers.
  const bool every_view = !codex_tabs.empty() && std::all_of(codex_tabs.begin(), codex_tabs.end(),
                                                              [](const CodexTab& tab) { return tab.instantiated; });
  if (every_view || state.reopened > 0) {
    (void)co_await ai_threads_workbench_eval(boundaries_.frames, webview::GateContext{}, stale_codex_toasts_script());
  }
  if (state.reopened > 0) {
    const auto now_ms = static_cast<std::int64_t>(boundaries_.clock.unix_ms());
    const std::uint32_t count = state.reopened;
    (void)ai_threads_cache_patch(boundaries_.cache, [count, now_ms](json& tree) {
      if (!tree.is_object()) return false;
      tree["codex_repaired"] = json{{"count", count}, {"ts", now_ms}};
      return true;
    });
    co_await store_fresh_census();
  }
}

boost::asio::awaitable<void> CodexRepair::cycle(CodexRepairState& state) {
  ++state.cycle;
  state.reopened = 0;
  if (!boundaries_.switches.codex_care.load() || !boundaries_.switches.enabled.load() || boundaries_.switches.codex_panel_stalled.load()) co_return;
  const auto now_ms = static_cast<std::int64_t>(boundaries_.clock.unix_ms());
  // The parked heal owns the tabs until then.
  if (static_cast<std::uint64_t>(now_ms) < boundaries_.switches.codex_heal_owns_until_ms.load()) co_return;

  const std::optional<json> snapshot = ai_threads_cache_get(boundaries_.cache, kLastCensusAge, boundaries_.clock);
  std::vector<std::string> rows;
  bool has_codex = false;
  if (snapshot) {
    rows = codex_uninstantiated_rows(*snapshot);
    has_codex = !codex_threads(*snapshot).empty();
  }
  const bool recent_recovery = recent_recovery_event(boundaries_.switches, boundaries_.clock, kRecoveryWindowSecs);
  // The log is read in the workspace only on every seventh cycle, and only with Codex tabs about.
  bool timed_out = false;
  if ((has_codex || !rows.empty()) && state.cycle % 7 == 1) {
    timed_out = co_await timeout_recent(kTimeoutWindowSecs);
  }

  if (!state.orphans.empty() || recent_recovery || timed_out) co_await backend_step();
  const bool followed_up = co_await switch_follow_up(state, rows);
  if (followed_up) co_return;
  const bool go_on = co_await orphan_retry(state);
  if (!go_on) co_return;
  co_await scan_and_repair(state, timed_out);
}

boost::asio::awaitable<void> CodexRepair::run() {
  base::Clock& clock = boundaries_.clock;
  // Waiting to be switched on is none of the repair's own pauses, which its clock paces: it polls
  // on the machine's clock.
  co_await ai_threads_wait_activated(base::system_clock(), options_.activation_poll);
  CodexRepairState state;
  co_await clock.sleep_for(options_.first_delay);
  for (;;) {
    co_await clock.sleep_for(state.cycle < 6 ? options_.early_pause : options_.late_pause);
    co_await cycle(state);
  }
}

void CodexRepair::spawn() { base::spawn_task("codex boot repair", run()); }

std::string codex_timeout_command(std::int64_t seconds) {
  const std::string script = fmt::format("N={}\n{}", seconds, codex_timeout_script_source());
  return bash_pipe_command(script);
}

boost::asio::awaitable<bool> CodexRepair::timeout_recent(std::int64_t seconds) {
  std::string command = codex_timeout_command(seconds);
  const auto ran =
      co_await run_session_script(boundaries_.scripts, "codex timeout check", std::move(command), options_.timeout_script_limit);
  co_return ran && *ran && (*ran)->find("RECENT") != std::string::npos;
}

boost::asio::awaitable<bool> CodexRepair::repair_possible() {
  const std::optional<json> report = co_await boundaries_.history();
  if (!report) co_return false;
  const json codex = report->value("codex", json::array());
  co_return codex.is_array() && !codex.empty();
}

boost::asio::awaitable<void> CodexRepair::parked_heal() {
  base::Clock& clock = boundaries_.clock;
  bool owning = true;
  const auto start = clock.now();
  const auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start); };
  for (const std::chrono::seconds check : options_.heal_checks) {
    const std::chrono::seconds spent = elapsed();
    if (spent < check) co_await clock.sleep_for(check - spent);
    if (!boundaries_.switches.codex_care.load() || !boundaries_.switches.enabled.load() || boundaries_.switches.codex_panel_stalled.load()) break;
    // A time-out logged shortly before the start still counts.
    const std::int64_t window = elapsed().count() + 15;
    const bool recent = co_await timeout_recent(window);
    if (!recent) continue;
    const auto answer = co_await boundaries_.extension.post_json("/codex/heal", json::object(),
                                                    static_cast<std::uint64_t>(options_.heal_limit.count()));
    if (!answer) {
      owning = false;
      workspace::wake_note("codex", fmt::format("Codex timed out on a background tab, but velk-vscode could not heal it "
                                                "(update velk-vscode to 1.1.126 or later): {}",
                                                base::utf8_prefix(answer.error(), 120)));
      break;
    }
    const auto count = [&](std::string_view member) -> std::size_t {
      const json* list = base::json_member(*answer, member);
      return list && list->is_array() ? list->size() : 0;
    };
    const std::size_t healed = count("healed");
    const std::size_t failed = count("failed");
    const std::string compact = answer->dump(-1, ' ', false, json::error_handler_t::replace);
    base::log("[ai-tabs] codex heal (parked): {}", base::utf8_prefix(compact, 240));
    if (healed > 0) {
      for (int pass = 0; pass < 2; ++pass) {
        co_await clock.sleep_for(options_.heal_cleanup_pause);
        const std::optional<std::string> cleared =
            co_await ai_threads_workbench_eval(boundaries_.frames, webview::GateContext{}, stale_codex_toasts_script());
        if (cleared && !cleared->empty() && *cleared != "0") {
          base::log("[ai-tabs] codex heal: cleared {} stale 'Codex could not start' toast(s)", *cleared);
        }
      }
    }
    if (healed + failed > 0) {
      const std::string suffix =
          failed > 0 ? fmt::format(", {} could not be reopened (open it from History)", failed) : std::string();
      workspace::wake_note("codex",
                           fmt::format("Codex timed out on {} background tab(s) after the reload: reopened {} in place{}",
                                       healed + failed, healed, suffix));
    }
    break;
  }
  const std::uint64_t now_ms = clock.unix_ms();
  const auto hold_ms = static_cast<std::uint64_t>(options_.heal_hold.count());
  boundaries_.switches.codex_heal_owns_until_ms.store(owning ? now_ms + hold_ms : now_ms);
  boundaries_.switches.codex_parked_heal_running.store(false);
}

void CodexRepair::start_parked_heal() { base::spawn_task("codex parked heal", parked_heal()); }

}  // namespace td::ai
