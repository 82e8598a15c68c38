#pragma once

#include "base/module_info.h"

namespace td::workspace {

inline constexpr base::ModuleInfo kModule{"workspace", true};

}  // namespace td::workspace
