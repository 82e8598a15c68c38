#include "control/routes/route_rows.h"

// The dock and its command wire.

namespace td::control::routes {

void register_dock_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Dock", {
      {Get, "/dock/apps", &kDock, "The apps in the dock."},
      {Post, "/dock/close", &kDock},
      {Post, "/dock/launch", &kDock, "Launch a dock app."},
      {Post, "/dock/refresh", &kDock},
      {Post, "/dock/reset", &kDock},
      {Post, "/dock/result", &kDock},
  });
}

}  // namespace td::control::routes
