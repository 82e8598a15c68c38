#pragma once

#include "base/module_info.h"

namespace td::proxy {

inline constexpr base::ModuleInfo kModule{"proxy", true};

}  // namespace td::proxy
