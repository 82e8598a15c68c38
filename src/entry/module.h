#pragma once

#include "base/module_info.h"

namespace td::entry {

inline constexpr base::ModuleInfo kModule{"entry", true};

}  // namespace td::entry
