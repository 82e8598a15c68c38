#pragma once

// How the application brings up the control API and its two listeners (each starts its own
// thread or task and returns). The entry installs this build's starters; a run without them (a
// test program running the application) gets "not available in this build" from each.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "base/slot.h"
#include "control/dispatch.h"

namespace td::control {

struct ApiStarters {
  std::function<std::expected<void, std::string>(const SharedApp& app, std::uint16_t control_port)> control_api;
  std::function<std::expected<void, std::string>()> discovery_listener;
  std::function<std::expected<void, std::string>(const std::string& hostname, std::uint16_t control_port)>
      direct_api_listener;
};
base::Slot<ApiStarters>& api_starters();

}  // namespace td::control
