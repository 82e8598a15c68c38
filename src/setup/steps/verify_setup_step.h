#pragma once

// The verify-setup step, set-up's catch-all gate: the verification battery, one network heal when a
// check that needs the workspace to reach this computer failed, a line per check and a halt when any
// check failed. What earlier steps reported never carries set-up past it. The body blocks (the
// runner puts it on the blocking pool).

#include <string>
#include <string_view>

#include "base/port_config.h"
#include "setup/cascade/step_runner.h"
#include "shell/app_shell.h"

namespace td::setup {

// The checks that need the workspace to reach this computer over the shared network.
bool is_network_check(std::string_view name);

// The first word of the lower-cased heal report (words split at every character that is not an
// ASCII letter or digit) that begins with "0x" and has at least 3 characters; "said" without one;
// empty for an empty report.
std::string heal_error_word(std::string_view heal_report);

// The network probe's script (before it is wrapped against shell expansion): the networking mode
// and the status codes of the proxy and the control API, asked from inside the workspace.
std::string network_probe_script(const base::PortConfig& ports);

class SetupSteps;

StepResult verify_setup(const SetupSteps& steps, const shell::AppHandle& app);

}  // namespace td::setup
