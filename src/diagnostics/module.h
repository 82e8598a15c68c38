#pragma once

#include "base/module_info.h"

// The module's lower half, which the control API and the modules above read without reaching the
// workspace, the web views or the control API, lives in src/core/diagnostics/: the diagnostics face
// and the instance id.

namespace td::diagnostics {

inline constexpr base::ModuleInfo kModule{"diagnostics", true};

}  // namespace td::diagnostics
