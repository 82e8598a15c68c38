#pragma once

#include "base/module_info.h"

namespace td::agents {

inline constexpr base::ModuleInfo kModule{"agents", false};

}  // namespace td::agents
