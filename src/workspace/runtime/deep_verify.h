#pragma once

// Proves that the editor really is reachable from this computer before the set-up calls the
// workspace ready: registered machine, code-server installed, running and listening inside it,
// and a TCP connection from the host. Each failed check runs its repair; up to three rounds with a
// forced restart of code-server between them. Blocks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "workspace/runtime/boot_diagnostics.h"

namespace td::workspace {

// What the verification uses of the workspace services; empty members take this build's own.
struct DeepVerifyServices {
  std::function<uint16_t()> port;
  std::function<std::expected<bool, std::string>()> registered;
  // Runs "bash -lc <command>" inside the machine.
  std::function<std::expected<std::string, std::string>(const std::vector<std::string>& args)> exec;
  std::function<std::expected<void, std::string>()> ensure_installed;
  std::function<std::expected<bool, std::string>()> alive;
  std::function<std::expected<void, std::string>()> start;
};

struct DeepVerifyTiming {
  std::chrono::milliseconds restart_pause{1500};
  std::chrono::milliseconds connect_limit{std::chrono::seconds(2)};
  std::chrono::milliseconds probe_pause{std::chrono::seconds(1)};
  std::chrono::milliseconds round_pause{std::chrono::seconds(2)};
};

// The listen check for a port: its decimal form and its four upper-case hex digits.
std::string listen_check_command(uint16_t port);

std::expected<void, std::string> verify_and_repair_workspace(const BootLineSink& line,
                                                             DeepVerifyServices services = {},
                                                             const DeepVerifyTiming& timing = {});

}  // namespace td::workspace
