#pragma once

// The I/O-wedge check and repair: whether the workspace still writes files, told apart from a
// workspace that is merely busy and from a host disk that is nearly full; a wedge is repaired by
// restarting the workspace machine once (never while other machines run), followed by the deep
// verification. Calls block; their waits are the service waits they are handed.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/workspace/exec/step_lines.h"
#include "workspace/runtime/boot_failure.h"
#include "workspace/stats/host_disk.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/service_timing.h"

namespace td::workspace {

// Yes: a file was written, read back and removed and the work user resolved. No: an attempt
// failed in a way that points at the disk. None: no usable answer (busy, timed out, unrelated).
std::optional<bool> workspace_can_write(const ServiceWaits& waits);

// A wedge on a drive that `disk` measures as nearly full is not repaired: a restart would not help.
// A failed repair keeps the code of the verification that ended it. The restart and the services'
// start go through `runner`.
std::expected<void, BootFailure> heal_io_wedge(ManagementRunner& runner, const ServiceWaits& waits, const StepLine& line,
                                               const HostDisk& disk);

// Stops the workspace machine when no other machine is listed as running (true: the stop ran); the
// machines that held it back are restart_deferred_for() (network/networking_mode.h).
bool full_wsl_restart_if_alone(const ManagementRunner& runner, const ServiceWaits& waits, const StepLine& line);

}  // namespace td::workspace
