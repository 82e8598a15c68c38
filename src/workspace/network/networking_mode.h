#pragma once

// The workspace machine shares this computer's network: a listener on 127.0.0.1 on either side is
// reachable from the other, so its networking mode is always "mirrored" and there is no setting
// to change. What remains is recording that mode for the coordination flags and telemetry, the
// loopback proof the ensure-workspace step runs, and the machine restart the user approved.
// Calls block; their limits are the service waits they are handed.

#include <functional>
#include <string>
#include <vector>

#include "control/loopback_preflight.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/step_lines.h"
#include "core/workspace/exec/service_timing.h"

namespace td::workspace {

// "mirrored", recorded as the live mode and as telemetry's mode on every call.
std::string live_networking_mode();
// Always false: nothing on this host can block the shared network.
bool ipv6_blocks_mirrored();

// What the helper says about the networking mode: its lines that mention mirroring, a fallback,
// an error code or an error, joined by " | " (at most 300 characters), logged as
// "[net] WSL at start: ...". Empty when the query could not run or ran out of time. Runs in its
// turn of the command order.
std::string mirrored_fallback_reason(const ManagementRunner& runner, const ServiceWaits& waits);

// The network repair of the set-up's verification: records the mode and the IPv6 flag again.
// Always empty; writes no step line.
std::string heal_workspace_to_host(const StepLine& line);

enum class LoopbackOutcome { proven, unproven };
// The loopback preflight, with its verdict in the step log.
LoopbackOutcome ensure_mirrored_networking_active(const StepLine& line);
// The same lines for a verdict already in hand.
LoopbackOutcome log_loopback_outcome(const control::LoopbackPreflightResult& preflight, const StepLine& line);

// The other machines that held back the last restart decision (empty when none did).
std::vector<std::string> restart_deferred_for();
// Recorded by each automatic restart decision.
void set_restart_deferred_for(std::vector<std::string> others);
// Forgets them (the user approved the restart).
void clear_restart_deferred_for();

// Stops the workspace machine (the user approved it), whatever other machines run, and forgets
// the machines that held back the last automatic restart. Its outcome is not examined.
void full_wsl_restart_user_approved(const ManagementRunner& runner, const ServiceWaits& waits);

// A start-up hook with nothing to clear on this host.
void clear_stale_pending_wsl_marker();

// The repair and the approved restart as set-up asks for them: the program's own, whose restart
// waits on `waits` and runs through `runner` (which live for the process), unless a test hands
// stand-ins.
struct NetworkRepair {
  NetworkRepair(const ServiceWaits& waits, const ManagementRunner& runner)
      : restart_user_approved([&waits, &runner] { full_wsl_restart_user_approved(runner, waits); }) {}

  std::function<std::string(const StepLine& line)> heal = heal_workspace_to_host;
  std::function<void()> restart_user_approved;
};

}  // namespace td::workspace
