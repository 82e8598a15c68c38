#include "control/route_rows.h"

// Permission prompts of the companion bridge.

namespace td::control::routes {

void register_permission_routes(RouteTable& table) {
  add_rows(table, "Permissions", {
      {keys::kPostPermissionDismiss, &kPermissions},
      {keys::kPostPermissionRequest, &kPermissions, "Show a permission prompt to the user."},
      {keys::kPostPermissionResolve, &kPermissions},
  });
}

}  // namespace td::control::routes
