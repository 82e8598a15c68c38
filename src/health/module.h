#pragma once

#include "base/module_info.h"

namespace td::health {

inline constexpr base::ModuleInfo kModule{"health", true};

}  // namespace td::health
