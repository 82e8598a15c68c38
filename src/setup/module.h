#pragma once

#include "base/module_info.h"

namespace td::setup {

inline constexpr base::ModuleInfo kModule{"setup", true};

}  // namespace td::setup
