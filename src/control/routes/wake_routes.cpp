#include "control/routes/route_rows.h"

// The wake watcher.

namespace td::control::routes {

void register_wake_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Wake & Repair", {
      {Post, "/wake/config", &kWake},
      {Post, "/wake/preview", &kWake},
      {Post, "/wake/preview/hide", &kWake},
      {Post, "/wake/simulate", &kWake},
      {Get, "/wake/status", &kWake, "Status of the wake watcher."},
  });
}

}  // namespace td::control::routes
