#include "control/browser_open.h"
#include "control/route_rows.h"

// The cloud session, the auth proxy and the user's profile.

namespace td::control::routes {

void register_auth_user_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Auth & User", {
      {keys::kGetAuthToken, &kCloud, "The signed-in session's token, for the application's own pages only."},
      {keys::kGetCloudBus, &kCloud, "The chat's message bus address (cloud.json \"bus_url\")."},
      {keys::kGetCloudWorkcell, &kCloud, "The workcell control service's address (cloud.json \"workcell_url\")."},
      {keys::kGetAuthBrowserStatus, &kCloud},
      {keys::kGetAuthProxy, &kCloud},
      {keys::kPostAuthProxy, &kCloud, "Forward a request to the maker's cloud with the signed-in session."},
      {keys::kDeleteUserAvatar, &kCloud},
      {keys::kPostUserAvatar, &kCloud, "Set the user's profile picture."},
      {keys::kPostUserRefresh, &kCloud},
  });
}

}  // namespace td::control::routes
