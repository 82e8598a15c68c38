#pragma once

#include "base/module_info.h"

// The module's lower half, which the control API and the modules above read without reaching the
// workspace, the web views or the control API, lives in src/core/agents/: the agents' face and their
// not-built answers.

namespace td::agents {

inline constexpr base::ModuleInfo kModule{"agents", true};

}  // namespace td::agents
