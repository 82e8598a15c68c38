#pragma once

#include "base/module_info.h"

namespace td::layout {

inline constexpr base::ModuleInfo kModule{"layout", true};

}  // namespace td::layout
