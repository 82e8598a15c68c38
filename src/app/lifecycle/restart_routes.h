#pragma once

// POST /app/restart and POST /app/relaunch-frontend: answered at once, then the application ends
// and starts again through the detached relaunch.

namespace td::app {

void install_restart_routes();

}  // namespace td::app
