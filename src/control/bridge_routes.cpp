#include "control/route_rows.h"

// The companion bridge app and the direct API folded into the control API.

namespace td::control::routes {

void register_bridge_routes(RouteTable& table) {
  add_rows(table, "Velk Bridge", {
      {keys::kGetVbDirectApi, &kBridge, "Whether the companion bridge app's direct API answers."},
      {keys::kGetVbDiscoveryFile, &kBridge},
      {keys::kGetVbEmbedded, &kBridge},
      {keys::kGetVbHealth, &kBridge, "Health of the companion bridge app."},
      {keys::kGetVbLivenessBeacon, &kBridge},
      {keys::kGetVbPermissions, &kBridge, "The bridge app's permission grants."},
      {keys::kPostVbPermissionsRequest, &kBridge, "Ask the user for a bridge permission."},
      {keys::kPostVbPermissionsRevoke, &kBridge},
      {keys::kGetVbProcess, &kBridge},
      {keys::kGetVbRelay, &kBridge},
      {keys::kGetVbSettings, &kBridge},
      {keys::kPostVbSettings, &kBridge},
      {keys::kPostVbShow, &kBridge, "Bring the companion bridge app to the front."},
      {keys::kPostVbToastAck, &kBridge},
      {keys::kPostVbVerb, &kBridge, "Run one verb of the companion bridge app."},
      {keys::kGetVbWorkspaceDirect, &kBridge, "Whether the bridge command works from inside the workspace."},
      {keys::kPostDirectCommand, &kDirectApi,
       "Run a shell command in the workspace (folded from the retired direct API)."},
      {keys::kGetDirectHealth, &kDirectApi, "Liveness of the folded direct API with the control and proxy ports."},
      {keys::kGetDirectStatus, &kDirectApi},
  });
}

}  // namespace td::control::routes
