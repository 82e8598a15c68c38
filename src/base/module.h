#pragma once

#include "base/module_info.h"

namespace td::base {

inline constexpr base::ModuleInfo kModule{"base", true};

}  // namespace td::base
