#pragma once

// The real loopback pre-flight: a throw-away HTTP listener on 127.0.0.1 inside the workspace (a
// transient unit, td-loopback-probe), fetched from this computer, then stopped. Any HTTP answer
// proves that a browser here reaches a listener bound inside the machine, which an agent's
// sign-in callback needs. Blocks until the listener is up (15 s at most), then for the fetch.
//
// The listener's port is 47996 while that is free: the machine shares this computer's network, and
// 47996 lies in the range the kernel hands out for port 0 and outgoing connections, so a listener
// or a connection of any other program may hold it, a closed connection's end too for a minute
// (TIME_WAIT): a busy computer's loopback traffic leaves thousands of those. Then the probe takes a port free right now, and
// when Python still could not bind (another program took it in between) it starts again on another.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "control/loopback_preflight.h"

namespace td::workspace {

inline constexpr std::uint16_t kLoopbackProbePort = 47996;

struct LoopbackProbeOptions {
  // Empty: 47996 when this computer has it free, else a port free now.
  std::optional<std::uint16_t> port;
  std::chrono::milliseconds fetch_limit{3000};
  // Runs one command in the workspace as root; empty: the workspace's root exec.
  std::function<std::expected<std::string, std::string>(const std::string& command)> as_root;
};

// The shell command that starts the listener (stopping a leftover one first). It prints systemd-run's
// own output on its first line, then how the wait ended: "listening after <n> tries", "exited after
// <n> tries" (the unit ended: Python could not bind, say) followed by the unit's last journal lines,
// or "late after 75 tries" (still not listening after 15 s).
std::string loopback_probe_start_command(std::uint16_t port);

// True when a listener could bind 127.0.0.1:<port> now (as Python's server binds, with
// SO_REUSEADDR): no listener holds it and no connection uses it as its own end.
bool loopback_port_free(std::uint16_t port);

// Success: reachable. Failure: the blocked verdict (loopback_blocked, cause, message, _hints).
// Blocking; the fetch's tries are timed on the clock.
control::LoopbackPreflightResult run_loopback_probe(base::Clock& clock, const LoopbackProbeOptions& options = {});

}  // namespace td::workspace
