#pragma once

// The control API's routes of the cloud session: the session token for this program's own
// callers, the proxy to the cloud API under the session, and the user's avatar and profile.

namespace td::cloud {

// GET /auth-token, GET and POST /auth/proxy, POST and DELETE /user/avatar, POST /user/refresh.
void install_session_routes();

}  // namespace td::cloud
