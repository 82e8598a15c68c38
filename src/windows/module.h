#pragma once

#include "base/module_info.h"

// The module's lower half, which the control API and the modules above read without reaching the
// workspace, the web views or the control API, lives in src/core/windows/: the window pages, the tab
// registry and the wiki links.

namespace td::windows {

inline constexpr base::ModuleInfo kModule{"windows", true};

}  // namespace td::windows
