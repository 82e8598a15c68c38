#pragma once

#include "base/module_info.h"

namespace td::windows {

inline constexpr base::ModuleInfo kModule{"windows", true};

}  // namespace td::windows
