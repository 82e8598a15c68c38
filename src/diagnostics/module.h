#pragma once

#include "base/module_info.h"

namespace td::diagnostics {

inline constexpr base::ModuleInfo kModule{"diagnostics", true};

}  // namespace td::diagnostics
