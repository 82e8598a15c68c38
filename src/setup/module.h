#pragma once

#include "base/module_info.h"

// The module's lower half, which the control API and the modules above read without reaching the
// workspace, the web views or the control API, lives in src/core/setup/: set-up's store.

namespace td::setup {

inline constexpr base::ModuleInfo kModule{"setup", true};

}  // namespace td::setup
