#pragma once

// Re-stamping the workspace's service environment (the variables its services start with), after
// a boot and when a stuck workspace helper answers again. The workspace services do it; this
// build does not have them yet. A test puts a stand-in here.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "base/slot.h"

namespace td::workspace {

struct EnvironmentStamp {
  // The number of variables written.
  std::function<std::expected<std::uint32_t, std::string>()> refresh;
};
base::Slot<EnvironmentStamp>& environment_stamp();

}  // namespace td::workspace
