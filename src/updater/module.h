#pragma once

#include "base/module_info.h"

namespace td::updater {

inline constexpr base::ModuleInfo kModule{"updater", false};

}  // namespace td::updater
