/*
 * Defines one inline constant, a single object across all including sources.
 */
#pragma once

#include "base/module_info.h"

namespace td::syscare {

inline constexpr base::ModuleInfo kModule{"syscare", true};

}  // namespace td::syscare
