#pragma once

#include "base/module_info.h"

namespace td::telemetry {

inline constexpr base::ModuleInfo kModule{"telemetry", true};

}  // namespace td::telemetry
