/*
 * Names this module in a constant that includers share.
 */
#pragma once

#include "base/module_info.h"

namespace td::webview {

inline constexpr base::ModuleInfo kModule{"webview", true};

}  // namespace td::webview
