#pragma once

#include "base/module_info.h"

namespace td::control {

inline constexpr base::ModuleInfo kModule{"control", true};

}  // namespace td::control
