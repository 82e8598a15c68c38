#pragma once

#include "base/module_info.h"

// The module's lower half, which the control API and the modules above read without reaching the
// workspace, the web views or the control API, lives in src/core/layout/: the layout tree, its state
// and the shared WebSocket.

namespace td::layout {

inline constexpr base::ModuleInfo kModule{"layout", true};

}  // namespace td::layout
