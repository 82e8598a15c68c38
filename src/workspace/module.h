#pragma once

#include "base/module_info.h"

// The module's lower half, which the control API and the modules above read without reaching the
// workspace, the web views or the control API, lives in src/core/workspace/: the exec layer (exec/):
// the management command, the runtime and editor exec, the extension peers, the code-server probes
// and the command order.

namespace td::workspace {

inline constexpr base::ModuleInfo kModule{"workspace", true};

}  // namespace td::workspace
