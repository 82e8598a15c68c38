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

std::atomic<bool> inflight{false};

// The interrupted text of the swapper's toasts: empty, or a sentence starting with a blank.
std::string interrupted_text(const std::vector<std::string>& titles) {
  if (titles.empty()) return {};
  std::string joined;
  for (const auto& title : titles) joined += (joined.empty() ? "" : "\", \"") + title;
  return fmt::format(" Interrupted to get there: \"{}\"; it resumes where it left off.", joined);
}

void note_interrupted(const json& report, std::vector<std::string>& titles) {
  const json* listed = base::json_member(report, "interrupted");
  if (!listed || !listed->is_array()) return;
  for (const json& entry : *listed) {
    const std::string title = base::json_text_or(entry, "title", "");
    if (!title.empty() && std::find(titles.begin(), titles.end(), title) == titles.end()) titles.push_back(title);
  }
}

// The closing stop when the backend would not go idle in time.
boost::asio::awaitable<CodexOutcome> give_up_stop() {
  const auto report = co_await codex_runtime_state();
  const auto pid = report ? base::json_signed(*report, "pid") : std::nullopt;
  if (!pid || *pid <= 0) co_return std::unexpected(std::string("no backend pid"));
  co_return co_await codex_runtime_recover_orphan(*pid);
}

}  // namespace

bool codex_swapper_inflight() { return inflight.load(); }

base::Slot<CodexSwapperStart>& codex_swapper_start() {
  static base::Slot<CodexSwapperStart> slot(CodexSwapperStart{.start = [] {
    if (inflight.exchange(true)) return;
    base::spawn_task("codex runtime swapper", codex_runtime_swapper());
  }});
  return slot;
}
TD_LIST_SLOT(ai, codex_swapper_start);

void spawn_codex_runtime_swapper() { codex_swapper_start().get()->start(); }

boost::asio::awaitable<void> codex_runtime_swapper() {
  const auto timing = codex_timing().get();
  const auto started = timing->now();
  const auto pause = timing->swapper_pause;
  std::optional<CodexOutcome> outcome;
  std::vector<std::string> titles;
  // A loop that ends by an exception must not keep every later swapper from starting.
  struct LoopGuard {
    bool armed = true;
    ~LoopGuard() {
      if (armed) inflight.store(false);
    }
  } loop_guard;

  while (!outcome && timing->now() - started < timing->swapper_budget) {
    const auto report = co_await codex_runtime_state();
    if (!report) {
      co_await timing->sleep(pause);
      continue;
    }
    const CodexGate gate = codex_runtime_gate(*report);
    if (gate.kind == CodexGate::Kind::ready) {
      outcome = co_await codex_runtime_swap(*report);
      break;
    }
    if (gate.kind == CodexGate::Kind::deferred) {
      outcome = CodexOutcome("Codex attached to the previous backend; the runtime upgrades it when idle");
      break;
    }
    if (gate.kind == CodexGate::Kind::orphaned) {
      outcome = co_await codex_runtime_recover_orphan(gate.pid);
      break;
    }
    if (gate.kind == CodexGate::Kind::consistent) {
      outcome = CodexOutcome("Codex backend already switched (the extension did it)");
      break;
    }
    if (gate.kind == CodexGate::Kind::unreadable) {
      co_await timing->sleep(pause);
      continue;
    }

    const auto interrupted = co_await codex_runtime_probe(true);
    if (!interrupted) {
      co_await timing->sleep(pause);
      continue;
    }
    note_interrupted(*interrupted, titles);
    if (codex_runtime_gate(*interrupted).kind == CodexGate::Kind::ready) {
      outcome = co_await codex_runtime_swap(*interrupted);
      break;
    }
    const json* busy = base::json_member(*interrupted, "busy");
    base::log("[codex-runtime] backend still busy after the interrupt ({}); retrying",
              busy ? std::string(base::utf8_prefix(busy->dump(), 120)) : std::string());
    co_await timing->sleep(pause);
  }

  inflight.store(false);
  loop_guard.armed = false;
  const std::string told = interrupted_text(titles);
  if (outcome && *outcome) {
    codex_toast("success", "Codex is back",
                fmt::format("{}.{} Reopening the Codex tabs that were waiting.", **outcome, told), 10000);
    co_return;
  }
  if (outcome) {
    codex_toast("error", "Codex switch-over failed",
                fmt::format("{}.{} Reopen a Codex tab to let the extension try, or restart the workspace.",
                            outcome->error(), told),
                0);
    co_return;
  }
  const CodexOutcome stopped = co_await give_up_stop();
  if (stopped) {
    codex_toast("success", "Codex is back",
                fmt::format("The previous Codex backend would not finish its turn, so Tessaren stopped it and reloaded "
                            "the editor; Codex now runs its new version.{} Your Claude chats reload; their "
                            "conversations are kept.",
                            told),
                12000);
  } else {
    codex_toast("error", "Codex switch-over gave up",
                fmt::format("The previous Codex backend would not go idle even after interrupting its turns ({}). "
                            "Restart the workspace to switch Codex versions.",
                            stopped.error()),
                0);
  }
}

}  // namespace td::ai
