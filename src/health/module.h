#pragma once

#include "base/module_info.h"

// The module's lower half, which the control API and the modules above read without reaching the
// workspace, the web views or the control API, lives in src/core/health/: the health face, the clock
// watch, input events, the machine plane, the workspace health and its statistics store.

namespace td::health {

inline constexpr base::ModuleInfo kModule{"health", true};

}  // namespace td::health
