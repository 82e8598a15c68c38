#include "ai/sessions/workspace_scripts.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/workspace/exec/vscode_commands.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/extension_settings.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/streamed_exec.h"

namespace td::ai {

std::string bash_pipe_command(std::string_view script) {
  return "echo " + base::base64_encode(script) + " | base64 -d | bash";
}

std::string python_heredoc_command(std::string_view script) {
  std::string wrapped = "python3 - <<'TDPYEOF'\n";
  wrapped += script;
  wrapped += "\nTDPYEOF";
  return bash_pipe_command(wrapped);
}

std::string python_pipe_command(std::string_view script) {
  return "echo " + base::base64_encode(script) + " | base64 -d | python3 -";
}

std::string last_output_line(std::string_view output) {
  std::string_view text = base::trim(output);
  if (const auto cut = text.rfind('\n'); cut != std::string_view::npos) text.remove_prefix(cut + 1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return std::string(text);
}

std::optional<nlohmann::ordered_json> last_line_json_list(std::string_view output) {
  auto value = nlohmann::ordered_json::parse(last_output_line(output), nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  return value;
}

workspace::ExecResult exec_streamed_whole(const std::string& command, std::chrono::milliseconds limit) {
  return exec_streamed_whole_with(*workspace::extension_settings().get(), command, limit);
}

workspace::ExecResult exec_streamed_whole_with(const workspace::ExtensionSettings& settings, const std::string& command,
                                               std::chrono::milliseconds limit) {
  // As for every work-user command: once the extension has answered in this run, a silent one is
  // not replaced by the root helper.
  if (workspace::editor_exec_ever_ok() && !workspace::editor_exec_available(settings)) {
    return std::unexpected(std::string(workspace::kNoFallbackText));
  }
  const auto secs = static_cast<std::uint64_t>((limit.count() + 999) / 1000);
  std::string output;
  const auto code = workspace::dexec_stream_with(settings, workspace::program_runner(), command, secs,
                                                 [&](const std::string& line) {
    output += line;
    output += '\n';
  });
  if (!code) return std::unexpected(code.error());
  if (*code != 0) return std::unexpected(fmt::format("exit {}: {}", *code, base::trim(output)));
  return output;
}

SessionScriptRunner session_scripts_with(const workspace::ExtensionSettings& settings) {
  return {.exec = [&settings](const std::string& command) { return workspace::wsl_exec_velk_with(settings, command); },
          .exec_streamed = [&settings](const std::string& command, std::chrono::milliseconds limit) {
            return exec_streamed_whole_with(settings, command, limit);
          }};
}

boost::asio::awaitable<std::optional<workspace::ExecResult>> run_session_script(const SessionScriptRunner& runner,
                                                                               std::string name, std::string command,
                                                                               std::chrono::milliseconds limit) {
  if (runner.run) co_return co_await runner.run(std::move(name), std::move(command), limit);
  // The pool job may outlive this wait (a time-out drops its result), so it holds its own exec.
  auto run = [exec = runner.exec, command = std::move(command)] { return exec(command); };
  co_return co_await base::within(limit, base::post_blocking(std::move(name), std::move(run)));
}

boost::asio::awaitable<std::optional<workspace::ExecResult>> run_session_script_streamed(
    const SessionScriptRunner& runner, std::string name, std::string command, std::chrono::milliseconds limit) {
  auto run = [exec = runner.exec_streamed, command = std::move(command), limit] { return exec(command, limit); };
  co_return co_await base::within(limit, base::post_blocking(std::move(name), std::move(run)));
}

}  // namespace td::ai
