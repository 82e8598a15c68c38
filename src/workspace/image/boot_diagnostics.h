#pragma once

// Two reporters that turn what the freshly booted workspace machine says about itself into a line
// or two of the set-up step log: which image it really runs, and whether its own services came up.

#include <string>
#include <string_view>

#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/step_lines.h"

namespace td::workspace {

// Reads /etc/velk-golden-version inside the machine (as the work user) and compares it with the
// image tag this build installs, through `runner`. Never fails; an unreadable file shows as
// "(absent)".
void log_golden_versions(ManagementRunner& runner, const BootLineSink& line);

// One line from the machine's boot journal: how many services started and which failed.
std::string boot_log_summary(std::string_view journal);

}  // namespace td::workspace
