/*
 * Describes this module to the rest of the program as "cloud".
 */
#pragma once

#include "base/module_info.h"

namespace td::cloud {

inline constexpr base::ModuleInfo kModule{"cloud", true};

}  // namespace td::cloud
