#pragma once

// Puts the handlers of the workspace's container-style routes (/container-start, -stop, -restart,
// /container/restart, -status, -stats and the four image and volume refusals) and of GET
// /workspace/health and GET /workspace/stats behind their rows of the control API.

namespace td::workspace {

void install_stats_routes();

}  // namespace td::workspace
