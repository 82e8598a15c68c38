#pragma once

#include "base/module_info.h"

namespace td::updater {

inline constexpr base::ModuleInfo kModule{"updater", true};

}  // namespace td::updater
