#include <fmt/format.h>

#include "ai/codex/codex_runtime.h"
#include "ai/codex/scripts.h"
#include "ai/mirror/recovery_switches.h"
#include "ai/mirror/sweeper.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"

namespace td::ai {

using nlohmann::json;

CodexGateWatcher::CodexGateWatcher(Boundaries boundaries) : CodexGateWatcher(std::move(boundaries), Options{}) {}
CodexGateWatcher::CodexGateWatcher(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(options) {}

// One look at the log and, when it names a new runtime error, one probe and its repair.
boost::asio::awaitable<void> CodexGateWatcher::pass(std::string& last_gate_line) {
  const CodexBackend& backend = boundaries_.backend;
  std::string command = codex_gate_command();
  const auto ran = co_await run_session_script(boundaries_.scripts, "codex gate script", std::move(command), options_.script_limit);
  if (!ran || !*ran) co_return;
  std::string line(codex_marker_line(**ran, "GATE ").value_or(""));
  if (line.empty() || line == last_gate_line) co_return;

  // Remembered before the probe: a probe without a report is not tried again for this line.
  last_gate_line = std::move(line);
  const auto report = co_await backend.probe(false);
  if (!report) co_return;

  const CodexGate gate = codex_runtime_gate(*report);
  base::log("[codex-runtime] gate watch: Codex.log names the runtime gate; {}", codex_runtime_line(gate));
  switch (gate.kind) {
    case CodexGate::Kind::ready: {
      const CodexOutcome switched = co_await backend.swap(*report);
      if (!switched) {
        base::log("[codex-runtime] gate watch: switch-over failed: {}", switched.error());
        break;
      }
      (void)boundaries_.emit("reload-vscode-iframe", json::object());
      backend.toast("success", "Codex is back",
                  fmt::format("{}. The editor reloaded so the Codex tabs attach to it; Claude chats keep their "
                              "conversations.",
                              *switched),
                  12000);
      break;
    }
    case CodexGate::Kind::orphaned: {
      const CodexOutcome stopped = co_await backend.recover_orphan(gate.pid);
      if (!stopped) {
        base::log("[codex-runtime] gate watch: orphan not replaced: {}", stopped.error());
        break;
      }
      backend.toast("success", "Codex is back",
                  fmt::format("{}. Your Claude chats reload; their conversations are kept.", *stopped), 12000);
      break;
    }
    case CodexGate::Kind::blocked:
      backend.notify(gate);
      // The starter itself does nothing while a swapper runs.
      backend.start_swapper();
      break;
    case CodexGate::Kind::deferred:
    case CodexGate::Kind::consistent:
    case CodexGate::Kind::unreadable:
      break;
  }
}

std::string codex_gate_command() {
  return bash_pipe_command(codex_gate_script_source());
}

boost::asio::awaitable<void> CodexGateWatcher::run() {
  base::Clock& clock = boundaries_.clock;
  co_await clock.sleep_for(options_.first_delay);
  std::string last_gate_line;
  for (;;) {
    if (boundaries_.switches.codex_care.load()) co_await pass(last_gate_line);
    co_await clock.sleep_for(options_.interval);
  }
}

void CodexGateWatcher::spawn() { base::spawn_task("codex gate watch", run()); }

}  // namespace td::ai
