#include "control/route_rows.h"

// The dock and its command wire.

namespace td::control::routes {

void register_dock_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Dock", {
      {keys::kGetDockApps, &kDock, "The apps in the dock."},
      {keys::kPostDockClose, &kDock},
      {keys::kPostDockLaunch, &kDock, "Launch a dock app."},
      {keys::kPostDockRefresh, &kDock},
      {keys::kPostDockReset, &kDock},
      {keys::kPostDockResult, &kDock},
  });
}

}  // namespace td::control::routes
