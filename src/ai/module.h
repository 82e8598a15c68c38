#pragma once

#include "base/module_info.h"

namespace td::ai {

inline constexpr base::ModuleInfo kModule{"ai", true};

}  // namespace td::ai
