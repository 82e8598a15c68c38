#pragma once

#include <string_view>

// What a module folder says about itself: its name and whether this build holds the subsystem it
// stands for, or only the answers "not available in this build" that keep its callers working
// until that subsystem lands. Every folder under src/ declares one in its module.h.

namespace td::base {

// How a module that is not in this build answers, in its callers' own result shapes.
inline constexpr std::string_view kNotAvailable = "not available in this build";

struct ModuleInfo {
  std::string_view name;  // the folder's name
  bool in_this_build = true;
};

}  // namespace td::base
