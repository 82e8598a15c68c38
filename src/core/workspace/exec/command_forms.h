#pragma once

// The text forms in which management commands and their outcomes appear in log lines and error
// texts, and the shell command lines the editor's exec route runs for helper-style arguments.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace td::workspace {

using Args = std::vector<std::string>;

inline constexpr std::string_view kMachineName = "Velk-Workspace";

// Every user-facing message exists as a (Windows, Linux) pair; this host shows the Linux one.
constexpr std::string_view os_text(std::string_view /*windows*/, std::string_view linux_text) { return linux_text; }

// 60s, 1.5s, 250ms, 20µs, 0ns.
std::string duration_form(std::chrono::nanoseconds duration);

// "tessaren-workspace <args> exited with <code>: <stderr | stdout>".
std::string wsl_error_message(const Args& args, std::optional<int> exit_code, std::string_view out,
                              std::string_view err);

// How a management command (its arguments joined by blanks) reads in a log; nothing parses it.
std::string shown_wsl_cmd_for(std::string_view command, std::string_view helper);
std::string shown_wsl_cmd(std::string_view command);

// How a root shell command inside the machine reads in a log.
std::string shown_root_exec_for(bool through_editor, std::string_view shell_command, std::string_view helper);
std::string shown_root_exec(std::string_view shell_command);

// The editor route's command line for helper exec arguments ([-u user] [--|--exec] bash -c|-lc
// script), or none when the route cannot take them.
std::optional<std::string> editor_route_line(const Args& args);
// The same for a whole "-d <machine> [-u user]... [--|--exec] words..." argument list.
std::optional<std::string> editor_route_command(const Args& args);

}  // namespace td::workspace
