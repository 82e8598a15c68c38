#pragma once

// The workspace runtime's own commands inside the machine: the editor route once it has answered
// in this process, otherwise the root helper (through the management-command runner, or directly
// in the helper's turn of the command order for long jobs). Unlike the work-user exec, these always
// fall back to the helper when the route cannot take a command. All calls block.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/slot.h"
#include "workspace/exec/command_forms.h"
#include "workspace/editor/editor_exec.h"

namespace td::workspace {

// The route's answer for helper-style arguments ([-u user] [--|--exec] bash -c|-lc script); none
// when the route has never answered, the arguments have another shape, or it is not usable now.
std::optional<ExecResult> linux_editor_route(const Args& args, uint64_t limit_secs);

// Helper-style arguments, 60 s. `stop` (a caller that stopped waiting) gives up the helper's turn,
// or ends its run when it has begun.
ExecResult exec_in_distro(const Args& args, std::stop_token stop = {});
// One shell command as the work user (started through setsid) or as root, 60 s.
ExecResult dexec(const std::string& command);
ExecResult dexec_root(const std::string& command);

// The two above as the image stamp and the boot's work-user set-up reach the machine; a test puts
// stand-ins here.
struct MachineExec {
  std::function<ExecResult(const Args& args)> exec_in_distro = [](const Args& args) {
    return workspace::exec_in_distro(args);
  };
  std::function<ExecResult(const std::string& command)> dexec_root = workspace::dexec_root;
};
base::Slot<MachineExec>& machine_exec();
// One shell command with the caller's limit; the helper run passes no gate, only its turn.
ExecResult dexec_long(const std::string& command, uint64_t limit_secs);
ExecResult dexec_root_long(const std::string& command, uint64_t limit_secs);

// "echo <base64 of the script> | base64 -d | <interpreter>": reaches the interpreter (bash, or
// "python3 -") unchanged through any number of shell layers.
std::string expansion_proof(std::string_view script, std::string_view interpreter = "bash");

struct LaunchQuietTiming {
  int attempts = 3;
  std::chrono::milliseconds spacing{1000};
  std::chrono::milliseconds window{90'000};
};
void set_launch_quiet_timing(LaunchQuietTiming timing);

// Whether code-server answered at launch (asked once per process): then launch tasks keep away
// from the workspace until 90 s after boot, and this returns true once that time has come; false
// at once otherwise.
bool launch_quiet_window();

}  // namespace td::workspace
