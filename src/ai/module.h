#pragma once

#include "base/module_info.h"

namespace td::ai {

inline constexpr base::ModuleInfo kModule{"ai", false};

}  // namespace td::ai
