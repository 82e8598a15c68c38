#pragma once

// Callers drive the workspace machine with the WSL tool's command line on every platform. Here
// that command line becomes a run of the root helper through `sudo -n` (so no password prompt can
// appear), and the tool's list and status queries are answered from machinectl in process.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_process.h"

namespace td::base::host {

inline constexpr std::string_view kHelperPath = "/usr/libexec/velk-tessaren/tessaren-workspace";
inline constexpr std::string_view kLegacyHelperPath = "/usr/libexec/velk-tessaren/tessaren-wsl";

// "systemd-nspawn: " followed by the text.
std::string image_label(std::string_view text);

// True when the last path component (after the last "/" or "\"), in ASCII lower case, is "wsl"
// or "wsl.exe".
bool is_wsl_program(std::string_view program);

// The root helper: TESSAREN_WSL_HELPER when set, valid UTF-8 and not blank (used as written),
// else the installed helper, else the legacy one, else the installed helper's path. Looked up
// afresh at every call.
std::string linux_helper_path();

// "sudo -n <helper path>".
ChildLaunch wsl_std_command();

// The command for a program name: the root helper through sudo for the WSL tool, the program
// itself otherwise. Callers append their own arguments to argv.
ChildLaunch std_command(std::string_view program);

// Which list or status query an argument list stands for: "status", "v", "q" or "runq".
std::optional<std::string> status_query_mode(const std::vector<std::string>& args);

// The WSL tool's own answer to a query, for the machine's state.
std::string status_answer_text(std::string_view mode, std::string_view name, bool exists, bool runs);

// The answer to a recognised query from machinectl, or none when the arguments are not such a
// query or machinectl cannot answer on this host (not installed, no machine manager to talk to,
// or no answer within the limit); the root helper then answers instead. Blocks while machinectl
// runs.
std::optional<std::string> linux_status_answer(const std::vector<std::string>& args, std::string_view name,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace td::base::host

namespace td::base {

// The word between apostrophes, each apostrophe inside written as '\'' so that a POSIX shell
// reads it back as one literal word.
std::string shell_quote(std::string_view word);

}  // namespace td::base
