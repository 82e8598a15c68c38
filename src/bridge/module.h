#pragma once

#include "base/module_info.h"

// The module's lower half, which the control API and the modules above read without reaching the
// workspace, the web views or the control API, lives in src/core/bridge/: the bridge's wire,
// transport, discovery, checks, operations and releases.

namespace td::bridge {

inline constexpr base::ModuleInfo kModule{"bridge", true};

}  // namespace td::bridge
