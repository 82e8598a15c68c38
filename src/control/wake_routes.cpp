/*
 * Adds the wake routes to the caller's table, each row binding a method and path to its handler;
 * only the status row has a description, the others leave that place empty.
 */
#include "control/machine_status_routes.h"
#include "control/route_rows.h"

// The wake watcher.

namespace td::control::routes {

void register_wake_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Wake & Repair", {
      {Post, "/wake/config", &kWake, {}, &post_wake_config},
      {Post, "/wake/preview", &kWake, {}, &post_wake_preview},
      {Post, "/wake/preview/hide", &kWake, {}, &post_wake_preview_hide},
      {Post, "/wake/simulate", &kWake, {}, &post_wake_simulate},
      {Get, "/wake/status", &kWake, "Status of the wake watcher.", &get_wake_status},
  });
}

}  // namespace td::control::routes
