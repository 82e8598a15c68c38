#pragma once

// The control API's routes of the cloud session: the session token for this program's own
// callers, the proxy to the cloud API under the session, and the user's avatar and profile.

#include <chrono>

#include "base/slot.h"

namespace td::cloud {

struct SessionRouteTiming {
  // One attempt of the avatar upload (per form field name).
  std::chrono::milliseconds avatar_attempt{45'000};
  // The proxy and the avatar reset.
  std::chrono::milliseconds request_limit{60'000};
};
base::Slot<SessionRouteTiming>& session_route_timing();

// GET /auth-token, GET and POST /auth/proxy, POST and DELETE /user/avatar, POST /user/refresh.
void install_session_routes();

}  // namespace td::cloud
