#pragma once

// How the AI-thread engine runs its Python scripts in the workspace: the script travels base64
// encoded inside the command (never spliced into it), runs as the work user, and prints one JSON
// document on its last line of output.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "core/workspace/exec/editor_exec.h"

namespace td::ai {

// "echo <base64> | base64 -d | bash": the shell reads the script from its standard input.
std::string bash_pipe_command(std::string_view script);
// bash_pipe_command around "python3 - <<'TDPYEOF'", the script and "TDPYEOF".
std::string python_heredoc_command(std::string_view script);
// "echo <base64> | base64 -d | python3 -"; a caller's arguments for the program follow it.
std::string python_pipe_command(std::string_view script);

// The output trimmed, its last line without a trailing carriage return.
std::string last_output_line(std::string_view output);
// The last line parsed as a JSON list; none when it is not one.
std::optional<nlohmann::ordered_json> last_line_json_list(std::string_view output);

// The whole output of a command run through the streamed exec, which keeps all of it (the exec
// route keeps only its first 64,000 bytes): the output, or "exit <code>: <output>", or the
// stream's error. Like wsl_exec_velk, it does not turn to the root helper once the extension has
// answered in this run. Blocking; the command is limited to `limit` (whole seconds, rounded up).
workspace::ExecResult exec_streamed_whole(const std::string& command, std::chrono::milliseconds limit);
// The same with the extension reached as the settings say (the form above: extension_settings()'s).
workspace::ExecResult exec_streamed_whole_with(const workspace::ExtensionSettings& settings, const std::string& command,
                                               std::chrono::milliseconds limit);

// Where the commands run (as the work user); a test hands its owner one that runs them on this
// computer instead. `exec` for scripts whose answer is small, `exec_streamed` for those whose
// answer grows with the workspace's files. `run`, when set, is the whole of a small-answer run with
// its limit (a test that answers at once, a time-out included, puts its own there); left empty,
// `exec` runs on the blocking pool within the limit.
struct SessionScriptRunner {
  std::function<workspace::ExecResult(const std::string& command)> exec = workspace::wsl_exec_velk;
  std::function<workspace::ExecResult(const std::string& command, std::chrono::milliseconds limit)> exec_streamed =
      exec_streamed_whole;
  std::function<boost::asio::awaitable<std::optional<workspace::ExecResult>>(
      std::string name, std::string command, std::chrono::milliseconds limit)>
      run;
};
// The runner whose `exec` and `exec_streamed` reach the workspace as the settings say; the
// settings outlive the runner and its copies (entry/ binds the program's, which is never freed).
SessionScriptRunner session_scripts_with(const workspace::ExtensionSettings& settings);

// The command run through the runner's `run` (or its `exec` on the blocking pool): its result, or
// none when the limit came first (the command then ends on its own; its result is dropped).
boost::asio::awaitable<std::optional<workspace::ExecResult>> run_session_script(const SessionScriptRunner& runner,
                                                                               std::string name, std::string command,
                                                                               std::chrono::milliseconds limit);
// The same through `exec_streamed`.
boost::asio::awaitable<std::optional<workspace::ExecResult>> run_session_script_streamed(
    const SessionScriptRunner& runner, std::string name, std::string command, std::chrono::milliseconds limit);

}  // namespace td::ai
