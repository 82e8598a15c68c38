#pragma once

// The real loopback pre-flight: a throw-away HTTP listener on 127.0.0.1:47996 inside the workspace
// (a transient unit, td-loopback-probe), fetched from this computer, then stopped. Any HTTP answer
// proves that a browser here reaches a listener bound inside the machine, which an agent's
// sign-in callback needs. Blocks until the listener is up (15 s at most), then for the fetch.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "control/loopback_preflight.h"

namespace td::workspace {

inline constexpr std::uint16_t kLoopbackProbePort = 47996;

struct LoopbackProbeOptions {
  std::uint16_t port = kLoopbackProbePort;
  std::chrono::milliseconds fetch_limit{3000};
  // Runs one command in the workspace as root; empty: the workspace's root exec.
  std::function<std::expected<std::string, std::string>(const std::string& command)> as_root;
};

// The shell command that starts the listener (stopping a leftover one first) and prints "up".
std::string loopback_probe_start_command(std::uint16_t port);

// Success: reachable. Failure: the blocked verdict (loopback_blocked, cause, message, _hints).
control::LoopbackPreflightResult run_loopback_probe(const LoopbackProbeOptions& options = {});

}  // namespace td::workspace
