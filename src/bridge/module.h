#pragma once

#include "base/module_info.h"

namespace td::bridge {

inline constexpr base::ModuleInfo kModule{"bridge", false};

}  // namespace td::bridge
