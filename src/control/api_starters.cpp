#include "control/api_starters.h"

#include "base/module_info.h"

namespace td::control {
namespace {

std::expected<void, std::string> not_available() { return std::unexpected(std::string(base::kNotAvailable)); }

}  // namespace

base::Slot<ApiStarters>& api_starters() {
  // One install point for the whole process: entry/ installs the real API starters here.
  static base::Slot<ApiStarters> slot(base::unavailable, ApiStarters{
      .control_api = [](const SharedApp&, std::uint16_t) { return not_available(); },
      .discovery_listener = [] { return not_available(); },
      .direct_api_listener = [](const std::string&, std::uint16_t) { return not_available(); },
  });
  return slot;
}
TD_LIST_SLOT(control, api_starters);

}  // namespace td::control
