#pragma once

#include "base/module_info.h"

namespace td::desktop {

inline constexpr base::ModuleInfo kModule{"desktop", true};

}  // namespace td::desktop
