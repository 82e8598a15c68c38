#pragma once

#include "base/module_info.h"

// The module's lower half, which the control API and the modules above read without reaching the
// workspace, the web views or the control API, lives in src/core/updater/: the updater's face, its
// release and its status.

namespace td::updater {

inline constexpr base::ModuleInfo kModule{"updater", true};

}  // namespace td::updater
