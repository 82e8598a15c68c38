#include "control/browser_open.h"
#include "control/route_rows.h"

// The cloud session, the auth proxy and the user's profile.

namespace td::control::routes {

void register_auth_user_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Auth & User", {
      {keys::kGetAuthToken, &kCloud, "The signed-in session's token, for the application's own pages only."},
      {keys::kGetAuthBrowserStatus, &kCloud},
      {keys::kGetAuthProxy, &kCloud},
      {keys::kPostAuthProxy, &kCloud, "Forward a request to the maker's cloud with the signed-in session."},
      {keys::kDeleteUserAvatar, &kCloud},
      {keys::kPostUserAvatar, &kCloud, "Set the user's profile picture."},
      {keys::kPostUserRefresh, &kCloud},
  });
  // Served, but kept out of the catalogue: the addresses of the chat's message bus and of the
  // workcell control service (cloud.json "bus_url" and "workcell_url"), read by our own pages.
  add_unlisted_rows(table, {
      {keys::kGetCloudBus, &kCloud},
      {keys::kGetCloudWorkcell, &kCloud},
  });
}

}  // namespace td::control::routes
