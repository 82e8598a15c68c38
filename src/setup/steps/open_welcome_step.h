#pragma once

// The last set-up step: after the live link and layout sync gates, asks the demo driver to open
// the Welcome page in the editor, proves that a tab named Welcome really appears in the editor's
// layout, then puts back the clean layout and merges the editor groups. Blocks (the runner puts
// it on the blocking pool); its waits and limits are those of the steps' link gates.

#include <string_view>

#include "setup/cascade/step_runner.h"
#include "shell/app_shell.h"

namespace td::setup {

// Whether a tabs answer of the editor layout API lists a tab whose name is "welcome" in any
// letter case ("Welcome (2)" is another tab). Not JSON, or no array `tabs`: false.
bool welcome_tab_listed(std::string_view tabs_answer);

class SetupSteps;

StepResult open_welcome(const SetupSteps& steps, const shell::AppHandle& app);

}  // namespace td::setup
