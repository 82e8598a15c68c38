/*
 * Defines this module's compile-time record under the name "app".
 */
#pragma once

#include "base/module_info.h"

namespace td::app {

inline constexpr base::ModuleInfo kModule{"app", true};

}  // namespace td::app
