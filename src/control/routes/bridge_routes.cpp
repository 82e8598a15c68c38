#include "control/routes/route_rows.h"

// The companion bridge app and the direct API folded into the control API.

namespace td::control::routes {

void register_bridge_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Velk Bridge", {
      {Get, "/vb/direct-api", &kBridge, "Whether the companion bridge app's direct API answers."},
      {Get, "/vb/discovery-file", &kBridge},
      {Get, "/vb/embedded", &kBridge},
      {Get, "/vb/health", &kBridge, "Health of the companion bridge app."},
      {Get, "/vb/liveness-beacon", &kBridge},
      {Get, "/vb/permissions", &kBridge, "The bridge app's permission grants."},
      {Post, "/vb/permissions/request", &kBridge, "Ask the user for a bridge permission."},
      {Post, "/vb/permissions/revoke", &kBridge},
      {Get, "/vb/process", &kBridge},
      {keys::kGetVbRelay, &kBridge},
      {Get, "/vb/settings", &kBridge},
      {Post, "/vb/settings", &kBridge},
      {Post, "/vb/show", &kBridge, "Bring the companion bridge app to the front."},
      {Post, "/vb/toast-ack", &kBridge},
      {Post, "/vb/verb", &kBridge, "Run one verb of the companion bridge app."},
      {Get, "/vb/workspace-direct", &kBridge, "Whether the bridge command works from inside the workspace."},
      {keys::kPostDirectCommand, &kDirectApi,
       "Run a shell command in the workspace (folded from the retired direct API)."},
      {keys::kGetDirectHealth, &kDirectApi, "Liveness of the folded direct API with the control and proxy ports."},
      {keys::kGetDirectStatus, &kDirectApi},
  });
}

}  // namespace td::control::routes
