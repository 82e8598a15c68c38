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

#include "base/clock.h"
#include "base/guarded.h"
#include "base/slot.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/streamed_exec.h"

namespace td::workspace {

// The route's answer for helper-style arguments ([-u user] [--|--exec] bash -c|-lc script); none
// when the route has never answered, the arguments have another shape, or it is not usable now.
std::optional<ExecResult> linux_editor_route(const Args& args, uint64_t limit_secs);

// Each call has an _on form whose helper runs go through the runner it is handed; the plain form
// runs it on the program's (program_runner()). The forms have two names, not one overloaded,
// for owners take the plain ones by name as their defaults.

// Helper-style arguments, 60 s. `stop` (a caller that stopped waiting) gives up the helper's turn,
// or ends its run when it has begun.
ExecResult exec_in_distro(const Args& args, std::stop_token stop = {});
ExecResult exec_in_distro_on(ManagementRunner& runner, const Args& args, std::stop_token stop = {});
// One shell command as the work user (started through setsid) or as root, 60 s.
ExecResult dexec(const std::string& command);
ExecResult dexec_on(ManagementRunner& runner, const std::string& command);
// dexec with the failure's code kept (timed_out: the route's or the helper's limit, or the breaker).
CodedExecResult dexec_coded(const std::string& command);
CodedExecResult dexec_coded_on(ManagementRunner& runner, const std::string& command);
ExecResult dexec_root(const std::string& command);
ExecResult dexec_root_on(ManagementRunner& runner, const std::string& command);

// One shell command with the caller's limit; the helper run passes no gate, only its turn.
ExecResult dexec_long(const std::string& command, uint64_t limit_secs);
ExecResult dexec_long_on(ManagementRunner& runner, const std::string& command, uint64_t limit_secs);
ExecResult dexec_root_long(const std::string& command, uint64_t limit_secs);
ExecResult dexec_root_long_on(ManagementRunner& runner, const std::string& command, uint64_t limit_secs);

// The commands inside the machine as the image stamp, the boot's work-user set-up and set-up's
// steps run them: an owner is handed one (by default the program's), a test its stand-ins. The two
// that take a stop token end their helper run when a caller's time limit asks them to.
struct MachineExec {
  std::function<ExecResult(const Args& args, std::stop_token stop)> exec_in_distro = workspace::exec_in_distro;
  std::function<ExecResult(const std::string& command)> dexec_root = workspace::dexec_root;
  std::function<ExecResult(const std::string& command)> dexec = workspace::dexec;
  std::function<ExecResult(const std::string& command, uint64_t limit_secs)> dexec_long = workspace::dexec_long;
  std::function<std::expected<int32_t, std::string>(const std::string& command, uint64_t limit_secs,
                                                    const LineSink& on_line)>
      dexec_stream = workspace::dexec_stream;
  // Helper-style arguments with the input on the command's standard input (how a secret reaches
  // the machine).
  std::function<ExecResult(const Args& args, std::string input, std::chrono::milliseconds limit)> with_stdin =
      [](const Args& args, std::string input, std::chrono::milliseconds limit) {
        return program_runner().run_with_stdin(args, std::move(input), limit);
      };
  // As the work user straight through the root helper: this machine's own answer.
  std::function<ExecResult(const std::string& command)> velk_direct = [](const std::string& command) {
    return wsl_exec_velk_direct(command);
  };
  std::function<ExecResult(const std::string& command, std::stop_token stop)> work_user_exec =
      wsl_exec_velk_stoppable;
};
// The program's own, for the defaults of the owners that are handed one.
const MachineExec& program_machine();
// The same commands with their helper runs on `runner`, which outlives what holds them.
MachineExec machine_exec_on(ManagementRunner& runner);

// "echo <base64 of the script> | base64 -d | <interpreter>": reaches the interpreter (bash, or
// "python3 -") unchanged through any number of shell layers.
std::string expansion_proof(std::string_view script, std::string_view interpreter = "bash");

// Whether code-server answered at launch (asked once per owner): then launch tasks keep away from
// the workspace until `window` after boot, and wait() returns true once that time has come; false
// at once otherwise. The program makes one in entry/ and hands it to the launch tasks, which share
// it; a test makes its own (a fresh one has not asked yet).
class LaunchQuietWindow {
 public:
  struct Options {
    int attempts = 3;
    std::chrono::milliseconds spacing{1000};
    std::chrono::milliseconds window{90'000};
  };
  struct Boundaries {
    // code-server's answer over HTTP (the program's own by default).
    std::function<HttpLiveness()> http_liveness = [] { return code_server_http_liveness(kHttpProbeLimit); };
    base::Clock& clock;
    // The boot the window is counted from, on `clock`: the program runner's boot instant by default.
    std::function<base::TimePoint()> booted = [] { return program_runner().boot_at(); };
  };
  explicit LaunchQuietWindow(Boundaries boundaries);
  LaunchQuietWindow(Boundaries boundaries, Options options);
  LaunchQuietWindow(const LaunchQuietWindow&) = delete;
  LaunchQuietWindow& operator=(const LaunchQuietWindow&) = delete;

  bool wait();

 private:
  Boundaries boundaries_;
  Options options_;
  base::Guarded<std::optional<bool>> answered_;
};

}  // namespace td::workspace
