#pragma once

// Proves that the editor really is reachable from this computer before the set-up calls the
// workspace ready: registered machine, code-server installed, running and listening inside it,
// and a TCP connection from the host. Each failed check runs its repair; up to three rounds with a
// forced restart of code-server between them. Blocks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/service_timing.h"
#include "core/workspace/exec/step_lines.h"
#include "workspace/runtime/boot_failure.h"

namespace td::workspace {

// The listen check of code-server inside the machine: its socket listening (the editor port, the
// port given, is the program's front on this computer).
std::string listen_check_command(uint16_t port);

class DeepVerify {
 public:
  struct Options {
    std::chrono::milliseconds restart_pause{1500};
    std::chrono::milliseconds connect_limit{std::chrono::seconds(2)};
    std::chrono::milliseconds probe_pause{std::chrono::seconds(1)};
    std::chrono::milliseconds round_pause{std::chrono::seconds(2)};
  };
  // The repairs are the services' own install and start; the port is the process's code-server
  // port.
  struct Boundaries {
    std::function<std::expected<bool, std::string>()> registered;
    // Helper-style arguments inside the machine (exec_in_distro).
    std::function<ExecResult(const Args& args, std::stop_token stop)> exec_in_distro;
    // Whether code-server's process runs inside the machine.
    std::function<std::expected<bool, std::string>()> alive;
    base::Clock& clock;
    // The waits of the services' install and start.
    const ServiceWaits& waits;
    // The runner the install and the start stop the machine and hold code-server through.
    ManagementRunner& runner;
  };
  explicit DeepVerify(Boundaries boundaries);
  DeepVerify(Boundaries boundaries, Options options);

  std::expected<void, BootFailure> verify_and_repair(const BootLineSink& line);

 private:
  Boundaries boundaries_;
  Options options_;
};

// The workspace's own: distro_registered(), program_machine(), code_server_alive() within the
// waits' limit, the system clock and the services on `waits` through `runner`.
DeepVerify::Boundaries workspace_verify_boundaries(const ServiceWaits& waits, ManagementRunner& runner);

}  // namespace td::workspace
