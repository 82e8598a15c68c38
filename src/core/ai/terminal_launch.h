#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/ai/thread_settings.h"

// How an agent's tab is opened and started as a terminal, and the mark the application leaves
// when it brings a tab to the front itself.

namespace td::ai {

// With an explicit choice, true exactly when it is "terminal" (the settings are not read);
// without one, as the settings' `open_as` says for that agent kind.
bool ai_open_as_terminal(const nlohmann::json& settings, const std::string& ai, const std::optional<std::string>& choice);

// The program and arguments a Codex terminal starts with.
struct CodexLaunch {
  std::string program;
  std::vector<std::string> args;

  bool operator==(const CodexLaunch&) const = default;
};

// The workspace probe prints the path of `codex` and, when it takes `--no-daemon`, a line
// "CODEX-NO-DAEMON". This probe is what the Codex terminal health check runs.
inline constexpr std::string_view kCodexProbeCommand =
    "command -v codex && { codex --no-daemon --version >/dev/null 2>&1 && echo CODEX-NO-DAEMON; true; }";

// The launch command from the probe's output: the first absolute path line, with "--no-daemon"
// when the output says so; none when no line is an absolute path.
std::optional<CodexLaunch> codex_shell_argv(std::string_view probe_answer);

// The moment the application last opened a tab or brought one to the front itself, so that the
// front tab kept across an editor reload does not undo it. The owners that open or focus tabs and
// the tab keeper must share one: entry makes the program's and hands it to each of them, a test
// makes its own.
class TabActions {
 public:
  // Records now on `clock` (unix ms) as that moment.
  void note(const base::Clock& clock) { at_ms_.store(clock.unix_ms()); }
  // That moment; 0 until the first tab action.
  std::uint64_t last_ms() const { return at_ms_.load(); }

 private:
  std::atomic<std::uint64_t> at_ms_{0};
};

}  // namespace td::ai
