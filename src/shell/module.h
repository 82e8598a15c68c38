/*
 * Defines the compile-time record that carries this module's name, "shell".
 */
#pragma once

#include "base/module_info.h"

namespace td::shell {

inline constexpr base::ModuleInfo kModule{"shell", true};

}  // namespace td::shell
