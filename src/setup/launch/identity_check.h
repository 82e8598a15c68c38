#pragma once

// The workspace identity and environment check at launch: once the set-up cascade has released the
// editor and the machine is registered, it re-synchronises the workspace's environment with this
// launch's loopback ports (reloading the editor pane when that restarted code-server), then checks
// that the editor extension's exec route leads into our own machine. When another machine answers
// on that port, the route is refused for the rest of the run so that no command, credential read
// or key read goes into the other machine; one toast says so. Every blocking call runs on the
// blocking pool; every pause is a timer from IdentityTiming.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/port_config.h"
#include "base/slot.h"
#include "shell/app_shell.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/route_trust.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/network/environment_refresh.h"

namespace td::setup {

struct IdentityTiming {
  std::chrono::milliseconds cascade_pause{5000};
  // Seconds each cascade pause counts for in the waited total, and the most that total may reach.
  std::uint32_t cascade_step_secs = 5;
  std::uint32_t cascade_limit_secs = 1800;
  std::uint32_t alive_checks = 20;
  std::chrono::milliseconds alive_pause{1000};
  std::chrono::milliseconds exec_limit{10'000};
};

// The command whose output is a machine's identity.
inline constexpr const char* kIdentityCommand = workspace::kIdentityCommand;

// What the check reaches outside itself; the program's own unless a test hands others.
struct IdentityReach {
  // The machine's own identity is read through it.
  workspace::MachineExec exec{};
  // Whether code-server runs again after its environment drop-in restarted it.
  workspace::CodeServerLiveness liveness{};
  // The environment re-synchronised to the live proxy.
  workspace::EnvironmentRefresh environment{};
  // Whether the machine is registered at all (nothing to check when it is not).
  workspace::MachineQueries queries{};
  // The wait of the launch-time quiet window the check waits out first (required; the launch
  // tasks hand the program's).
  std::function<bool()> quiet_wait;
  // Whom the exec route's answer is asked of and with what token (required; the launch tasks hand
  // the program's, which live for the process).
  const workspace::ExtensionPeers* peers = nullptr;
};

// The task; runs once per process and ends on its own. Its pauses go by the clock.
boost::asio::awaitable<void> check_workspace_identity(shell::AppHandle app, IdentityTiming timing, IdentityReach reach,
                                                      base::Clock& clock);

}  // namespace td::setup
