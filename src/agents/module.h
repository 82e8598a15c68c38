#pragma once

#include "base/module_info.h"

namespace td::agents {

inline constexpr base::ModuleInfo kModule{"agents", true};

}  // namespace td::agents
