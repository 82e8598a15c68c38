#pragma once

#include "base/module_info.h"

// The module's lower half, which the control API and the modules above read without reaching the
// workspace, the web views or the control API, lives in src/core/proxy/: the proxy's responses.

namespace td::proxy {

inline constexpr base::ModuleInfo kModule{"proxy", true};

}  // namespace td::proxy
