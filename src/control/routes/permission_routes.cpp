#include "control/routes/route_rows.h"

// Permission prompts of the companion bridge.

namespace td::control::routes {

void register_permission_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Permissions", {
      {Post, "/permission/dismiss", &kPermissions},
      {Post, "/permission/request", &kPermissions, "Show a permission prompt to the user."},
      {Post, "/permission/resolve", &kPermissions},
  });
}

}  // namespace td::control::routes
