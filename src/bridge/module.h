#pragma once

#include "base/module_info.h"

namespace td::bridge {

inline constexpr base::ModuleInfo kModule{"bridge", true};

}  // namespace td::bridge
