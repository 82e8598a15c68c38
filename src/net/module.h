/*
 * Describes the net module in one compile-time constant.
 */
#pragma once

#include "base/module_info.h"

namespace td::net {

// Being inline, it is one object across all includers.
inline constexpr base::ModuleInfo kModule{"net", true};

}  // namespace td::net
