#pragma once

#include "base/module_info.h"

// The module's lower half, which the control API and the modules above read without reaching the
// workspace, the web views or the control API, lives in src/core/telemetry/: the sender, the install
// identity, the problem report, usage, life, the setup events and the panic hook.

namespace td::telemetry {

inline constexpr base::ModuleInfo kModule{"telemetry", true};

}  // namespace td::telemetry
