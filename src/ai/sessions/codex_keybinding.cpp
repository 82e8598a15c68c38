/*
 * Seeds the Codex keybinding through a workspace script and remembers success in an atomic flag.
 * Once the flag is set, calls return without running the script; a failure leaves it clear, so the
 * next call tries again.
 */
#include "ai/sessions/codex_keybinding.h"

#include <atomic>
#include <string>

#include "ai/sessions/scripts.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"

namespace td::ai {

std::atomic<bool>& process_codex_keybinding_seeded() {
  static std::atomic<bool> flag{false};  // a process-wide cache: the one workspace's keybinding is written
  return flag;
}

std::string_view codex_keybinding_script() { return codex_keybinding_script_source(); }

bool codex_keybinding_seeded() { return process_codex_keybinding_seeded().load(); }

boost::asio::awaitable<bool> ai_threads_ensure_codex_keybinding(base::Clock& clock, const SessionScriptRunner& scripts,
                                                                CodexKeybindingTiming timing) {
  co_return co_await ai_threads_ensure_codex_keybinding(clock, process_codex_keybinding_seeded(), scripts, timing);
}

boost::asio::awaitable<bool> ai_threads_ensure_codex_keybinding(base::Clock& clock, std::atomic<bool>& seeded,
                                                                const SessionScriptRunner& scripts,
                                                                CodexKeybindingTiming timing) {
  if (seeded.load()) co_return true;
  const auto output =
      co_await run_session_script(scripts, "codex keybinding seed", python_pipe_command(codex_keybinding_script()), timing.script);
  // Three outcomes become one text: no result in time, the script's output, or the error that kept
  // it from running. The same text is searched for the marker and, on failure, logged.
  std::string outcome = !output ? std::string("timed out") : *output ? **output : output->error();
  // The marker may stand anywhere in the output, so other printed lines do not hide a success.
  if (outcome.find("codex-kb-seeded") != std::string::npos) {
    // The flag is set before the pause, so only the call that ran the script waits for the editor;
    // one arriving meanwhile gets true at once.
    seeded.store(true);
    co_await clock.sleep_for(timing.settle);
    base::log("[ai-threads] codex keybinding seed: {}", "ok (ctrl+alt+shift+f7 -> chatgpt.newCodexPanel)");
    co_return true;
  }
  // Trimming takes off the output's trailing line break, which would otherwise split the closing
  // bracket from the log line.
  base::log("[ai-threads] codex keybinding seed: {}",
            "not seeded yet, will retry; codex falls back to the palette meanwhile (" +
                std::string(base::trim_white_space(outcome)) + ")");
  co_return false;
}

}  // namespace td::ai
