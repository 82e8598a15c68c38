/*
 * Sees a switch through while the old backend is still busy. Each round probes, draws the gate
 * from the report and either settles the outcome, waits, or interrupts the running turns and looks
 * again. When the budget runs out without an outcome, give_up_stop stops the old backend instead.
 * inflight_ admits one loop at a time, and whichever way the loop settles, a toast reports the
 * result.
 */
#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "ai/codex/codex_runtime.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/utf8.h"

namespace td::ai {

using nlohmann::json;

namespace {

// The interrupted text of the swapper's toasts: empty, or a sentence starting with a blank.
std::string interrupted_text(const std::vector<std::string>& titles) {
  if (titles.empty()) return {};
  std::string joined;
  // The separator closes one quote and opens the next, and the format text adds the outer pair: A
  // and B come out as "A", "B".
  for (const auto& title : titles) joined += (joined.empty() ? "" : "\", \"") + title;
  return fmt::format(" Interrupted to get there: \"{}\"; it resumes where it left off.", joined);
}

void note_interrupted(const json& report, std::vector<std::string>& titles) {
  const json* listed = base::json_member(report, "interrupted");
  if (!listed || !listed->is_array()) return;
  for (const json& entry : *listed) {
    const std::string title = base::json_text_or(entry, "title", "");
    // The list lives across rounds, so a thread interrupted twice is named once in the closing
    // toast.
    if (!title.empty() && std::find(titles.begin(), titles.end(), title) == titles.end()) titles.push_back(title);
  }
}

}  // namespace

// The closing stop when the backend would not go idle in time.
boost::asio::awaitable<CodexOutcome> CodexRuntime::give_up_stop() {
  // Takes the pid from a fresh raw report, because a gate carries one only when orphaned.
  // recover_orphan still applies its own limit, so a stop tried shortly before makes this one
  // fail.
  const auto report = co_await state();
  const auto pid = report ? base::json_signed(*report, "pid") : std::nullopt;
  if (!pid || *pid <= 0) co_return std::unexpected(std::string("no backend pid"));
  co_return co_await recover_orphan(*pid);
}

void CodexRuntime::spawn_swapper() {
  // exchange sets the flag and returns its old value in one step, so of several callers only one
  // starts a task, even before that task first runs.
  if (inflight_.exchange(true)) return;
  base::spawn_task("codex runtime swapper", swapper());
}

boost::asio::awaitable<void> CodexRuntime::swapper() {
  base::Clock& clock = boundaries_.clock;
  const auto started = clock.now();
  const auto pause = options_.swapper_pause;
  const auto budget = options_.swapper_budget;
  std::optional<CodexOutcome> outcome;
  std::vector<std::string> titles;
  // A loop that ends by an exception must not keep every later swapper from starting.
  struct LoopGuard {
    std::atomic<bool>& inflight;
    bool armed = true;
    ~LoopGuard() {
      if (armed) inflight.store(false);
    }
  } loop_guard{inflight_};

  // The budget is checked only between rounds: one that begins at 179 of 180 seconds still runs
  // its probes and switch to their own limits.
  while (!outcome && clock.now() - started < budget) {
    const auto report = co_await state();
    if (!report) {
      co_await clock.sleep_for(pause);
      continue;
    }
    const CodexGate gate = codex_runtime_gate(*report);
    if (gate.kind == CodexGate::Kind::ready) {
      outcome = co_await swap(*report);
      break;
    }
    if (gate.kind == CodexGate::Kind::deferred) {
      outcome = CodexOutcome("Codex attached to the previous backend; the runtime upgrades it when idle");
      break;
    }
    if (gate.kind == CodexGate::Kind::orphaned) {
      outcome = co_await recover_orphan(gate.pid);
      break;
    }
    if (gate.kind == CodexGate::Kind::consistent) {
      outcome = CodexOutcome("Codex backend already switched (the extension did it)");
      break;
    }
    if (gate.kind == CodexGate::Kind::unreadable) {
      co_await clock.sleep_for(pause);
      continue;
    }

    // Only a blocked gate gets here, as the other kinds have left the loop or started a new round.
    const auto interrupted = co_await probe(true);
    if (!interrupted) {
      co_await clock.sleep_for(pause);
      continue;
    }
    note_interrupted(*interrupted, titles);
    // The switch uses the report taken after the interrupt, not the older one. Any result other
    // than ready is left to the next round's plain probe.
    if (codex_runtime_gate(*interrupted).kind == CodexGate::Kind::ready) {
      outcome = co_await swap(*interrupted);
      break;
    }
    const json* busy = base::json_member(*interrupted, "busy");
    base::log("[codex-runtime] backend still busy after the interrupt ({}); retrying",
              busy ? std::string(base::utf8_prefix(busy->dump(), 120)) : std::string());
    co_await clock.sleep_for(pause);
  }

  // From here a new swapper may start. Disarming the guard keeps this coroutine's end from
  // clearing a flag that the new one has set.
  inflight_.store(false);
  loop_guard.armed = false;
  const std::string told = interrupted_text(titles);
  if (outcome && *outcome) {
    toast("success", "Codex is back",
                fmt::format("{}.{} Reopening the Codex tabs that were waiting.", **outcome, told), 10000);
    co_return;
  }
  if (outcome) {
    toast("error", "Codex switch-over failed",
                fmt::format("{}.{} Reopen a Codex tab to let the extension try, or restart the workspace.",
                            outcome->error(), told),
                0);
    co_return;
  }
  // Reached only when the budget ran out with no outcome; a failed switch has already returned
  // above.
  const CodexOutcome stopped = co_await give_up_stop();
  if (stopped) {
    toast("success", "Codex is back",
                fmt::format("The previous Codex backend would not finish its turn, so Tessaren stopped it and reloaded "
                            "the editor; Codex now runs its new version.{} Your Claude chats reload; their "
                            "conversations are kept.",
                            told),
                12000);
  } else {
    toast("error", "Codex switch-over gave up",
                fmt::format("The previous Codex backend would not go idle even after interrupting its turns ({}). "
                            "Restart the workspace to switch Codex versions.",
                            stopped.error()),
                0);
  }
}

}  // namespace td::ai
