#pragma once

// Running one shell command inside the workspace machine: through the editor extension's exec
// route when it answers, otherwise through the root helper under the gates, in its turn of the
// command order (command_order.h). The plain calls block, waiting for that turn on the calling
// thread: run them on a worker that may block. From a coroutine, the _async ones await the turn
// before the command takes a blocking thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/child_process.h"
#include "base/host_shim.h"
#include "base/slot.h"
#include "core/workspace/exec/exec_failure.h"
#include "core/workspace/exec/output_decoding.h"
#include "core/workspace/exec/vscode_commands.h"

namespace td::workspace {

using ExecResult = std::expected<std::string, std::string>;

class ManagementRunner;
struct ExtensionSettings;

// The failure's text alone, as the plain calls answer.
ExecResult plain(CodedExecResult result);

// The editor exec route's answer: the command's output, its failure, or that the route is not
// usable now (the caller may then fall back to the root helper).
struct RouteResult {
  enum class Kind { output, failure, unusable };
  enum class Unusable { unanswered, refused, capped };
  Kind kind = Kind::unusable;
  std::string text;  // output or failure text; for unusable, a note for logs
  Unusable reason = Unusable::unanswered;
  // The extension kept only the first 64,000 bytes of a stream: the command ran once, and its
  // output (marked as cut short) is all there is. Never a reason to run it again elsewhere.
  bool truncated = false;
  // A failure's code.
  ExecFailureCode code = ExecFailureCode::failed;
  // A command that ended with a status other than 0: that status ("exit <status>: <its words>" in
  // `text`).
  std::optional<int64_t> exit_status;

  static RouteResult output(std::string text) { return made(Kind::output, std::move(text)); }
  static RouteResult failure(std::string text) { return made(Kind::failure, std::move(text)); }
  static RouteResult exited(int64_t status, std::string said);
  static RouteResult timed_out(std::string text) {
    RouteResult r = made(Kind::failure, std::move(text));
    r.code = ExecFailureCode::timed_out;
    return r;
  }
  static RouteResult unusable(Unusable why, std::string note = {}) {
    RouteResult r = made(Kind::unusable, std::move(note));
    r.reason = why;
    return r;
  }

 private:
  static RouteResult made(Kind kind, std::string text) {
    RouteResult r;
    r.kind = kind;
    r.text = std::move(text);
    return r;
  }
};


// The extension keeps this many bytes of each output stream; output that reaches it is cut short.
inline constexpr size_t kExecStreamCap = 64000;
// Appended to output that the extension cut short.
inline constexpr std::string_view kTruncatedMark =
    "\n[output truncated at 64000 characters by the editor exec route; use the streamed exec for large output]";

// The editor exec route: the command's output (not trimmed), its failure ("exit <code>: <text>",
// "workspace command timed out after <L>s"), or that the route is not usable (unanswered,
// refused). Output the extension cut short comes back marked and with `truncated` set; it is never
// a reason to run the command again.
RouteResult container_exec_r(const std::string& command, uint64_t limit_secs);
// The same with the input given to the command's standard input (a secret stays out of the
// command text, and so out of every trace of it).
RouteResult container_exec_stdin_r(const std::string& command, const std::string& input, uint64_t limit_secs);
// The route as its owners are handed it (the program's own by default); a test hands a stand-in.
struct EditorRoute {
  std::function<RouteResult(const std::string& command, uint64_t limit_secs)> run = container_exec_r;
  // Whether the extension answers and offers the route (the kept verdict of editor_exec_available).
  std::function<bool()> available = [] { return editor_exec_available(); };
};
// The route to the extension the settings say, and its check; they outlive the route and its
// copies (entry/ binds the program's, which are never freed).
EditorRoute editor_route_with(const ExtensionSettings& settings);
// The route's output or failure; none when the route was not usable.
std::optional<ExecResult> route_outcome(RouteResult r);

// The same with the reason dropped: none when the route is not usable.
std::optional<ExecResult> container_exec(const std::string& command, uint64_t limit_secs);
std::optional<CodedExecResult> container_exec_coded(const std::string& command, uint64_t limit_secs);

// Each call below has an _on form whose root-helper runs go through the runner it is handed (which
// outlives every run the call starts); the plain form runs them on the program's (program_runner()). Two names,
// not one overloaded, for owners take the plain ones by name as their defaults.

// As the work user `velk`: the editor route first (600 s); the root helper only when the route is
// refused or has never answered in this process.
ExecResult wsl_exec_velk(const std::string& command);
ExecResult wsl_exec_velk_on(ManagementRunner& runner, const std::string& command);
// The same with the extension reached, waited for and the helper's run limited by the settings (the
// helper's run on the program's runner); the plain forms use those of extension_settings().
ExecResult wsl_exec_velk_with(const ExtensionSettings& settings, const std::string& command);
ExecResult editor_exec(const std::string& command);
// The same with the failure's code kept, and the command's exit status when the route ran it.
CodedExecResult editor_exec_coded(const std::string& command);
CodedExecResult editor_exec_coded_on(ManagementRunner& runner, const std::string& command);
// The same for a job whose caller may stop waiting: `stop` gives up the helper's turn, or ends the
// helper's run when it has begun.
ExecResult wsl_exec_velk_stoppable(const std::string& command, std::stop_token stop);
ExecResult wsl_exec_velk_stoppable_on(ManagementRunner& runner, const std::string& command, std::stop_token stop);
// The same as wsl_exec_velk_with does it: the extension as the settings say, the helper's run on
// the program's runner.
ExecResult wsl_exec_velk_stoppable_with(const ExtensionSettings& settings, const std::string& command,
                                        std::stop_token stop);
boost::asio::awaitable<ExecResult> wsl_exec_velk_async(std::string command);
boost::asio::awaitable<ExecResult> wsl_exec_velk_async_on(ManagementRunner& runner, std::string command);
// The same as wsl_exec_velk_with does it: the extension as the settings say (they outlive the
// call), the helper's run on the program's runner.
boost::asio::awaitable<ExecResult> wsl_exec_velk_async_with(const ExtensionSettings& settings, std::string command);
// wsl_exec_velk with standard input: the route's `stdin`, else the root helper's standard input.
boost::asio::awaitable<ExecResult> wsl_exec_velk_stdin_async(std::string command, std::string input);
boost::asio::awaitable<ExecResult> wsl_exec_velk_stdin_async_on(ManagementRunner& runner, std::string command,
                                                                std::string input);
// As the work user, straight through the root helper, under the gates in its turn.
ExecResult wsl_exec_velk_direct(const std::string& command, std::stop_token stop = {});
ExecResult wsl_exec_velk_direct_on(const ManagementRunner& runner, const std::string& command,
                                   std::stop_token stop = {});
boost::asio::awaitable<ExecResult> wsl_exec_velk_direct_async(std::string command);
boost::asio::awaitable<ExecResult> wsl_exec_velk_direct_async_on(const ManagementRunner& runner, std::string command);
// As root: through the editor route with sudo once it has answered, else the root helper.
ExecResult wsl_exec_root(const std::string& command);
ExecResult wsl_exec_root_on(const ManagementRunner& runner, const std::string& command);

// The root helper through sudo for the WSL tool's name, the program itself otherwise.
base::ChildLaunch silent_cmd(std::string_view program);
inline std::string decode_wsl(std::string_view bytes) { return decode_wsl_stdout(bytes); }
using base::shell_quote;

// Runs a PowerShell script and gives its trimmed output whatever its exit status; on a host
// without PowerShell, "powershell spawn: <error>".
ExecResult run_powershell_capture(const std::string& script);

// The error of a work-user command whose route stopped answering after it had answered before.
inline constexpr std::string_view kNoFallbackText =
    "the workspace is not answering (velk-vscode /exec did not respond); Tessaren does not fall back to the "
    "workspace helper for this";

}  // namespace td::workspace
