#pragma once

// POST /app/restart and POST /app/relaunch-frontend: answered at once, then the application ends
// and starts again through the detached relaunch.

#include "app/lifecycle/relaunch.h"

namespace td::app {

// The routes start `relaunch`, which outlives them.
void install_restart_routes(Relaunch& relaunch);

}  // namespace td::app
