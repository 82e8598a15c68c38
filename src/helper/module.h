#pragma once

#include "base/module_info.h"

namespace td::helper {

inline constexpr base::ModuleInfo kModule{"helper", true};

}  // namespace td::helper
