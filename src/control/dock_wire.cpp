#include "control/dock_wire.h"

#include <fmt/format.h>

#include "base/module_info.h"

namespace td::control {
namespace {

boost::asio::awaitable<nlohmann::json> no_dock(SharedApp, std::string, nlohmann::json, std::chrono::seconds) {
  co_return nlohmann::json{{"error", fmt::format("the dock is {}", base::kNotAvailable)}, {"ok", false}};
}

}  // namespace

base::Slot<DockWire>& dock_wire() {
  static base::Slot<DockWire> slot(base::pending, DockWire{&no_dock});
  return slot;
}
TD_LIST_SLOT(control, dock_wire);

}  // namespace td::control
