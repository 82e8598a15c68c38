#pragma once

// Proves that the editor really is reachable from this computer before the set-up calls the
// workspace ready: registered machine, code-server installed, running and listening inside it,
// and a TCP connection from the host. Each failed check runs its repair; up to three rounds with a
// forced restart of code-server between them. Blocks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "workspace/exec/step_lines.h"

namespace td::workspace {

struct DeepVerifyTiming {
  std::chrono::milliseconds restart_pause{1500};
  std::chrono::milliseconds connect_limit{std::chrono::seconds(2)};
  std::chrono::milliseconds probe_pause{std::chrono::seconds(1)};
  std::chrono::milliseconds round_pause{std::chrono::seconds(2)};
};

// The listen check for a port: its decimal form and its four upper-case hex digits.
std::string listen_check_command(uint16_t port);

// The checks reach the machine through machine_exec(), the registration through
// machine_listing(), code-server through code_server_liveness(); the repairs are the services'
// own install and start; the port is the process's code-server port.
std::expected<void, std::string> verify_and_repair_workspace(const BootLineSink& line,
                                                             const DeepVerifyTiming& timing = {});

}  // namespace td::workspace
