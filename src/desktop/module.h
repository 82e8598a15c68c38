#pragma once

#include "base/module_info.h"

// The module's lower half, which the control API and the modules above read without reaching the
// workspace, the web views or the control API, lives in src/core/desktop/: the desktop integration's
// face, the shell parts and the tools.

namespace td::desktop {

inline constexpr base::ModuleInfo kModule{"desktop", true};

}  // namespace td::desktop
