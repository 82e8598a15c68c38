#pragma once

// The parts of the bridge app's client that reach into the workspace or serve the control API:
// the workspace's own ping of the app, the whole health report, and the /vb routes. All block
// except the routes.

#include <chrono>

#include <nlohmann/json.hpp>

namespace td::bridge {

// Runs the bridge command-line tool's ping inside the workspace and reads its verdict.
nlohmann::json check_workspace_direct();

// The seven sub-checks at once, joined; "overall_ok" needs process, direct_api, embedded,
// workspace_direct and relay.
nlohmann::json health();
// The report from its seven records, under their keys in "checks".
nlohmann::json health_report(nlohmann::json checks);

// POST /vb/verb's time-out: "timeoutMs" held to 500 to 600,000 ms when it is a whole number from
// 0 up, else 15,000 ms.
std::chrono::milliseconds verb_timeout(const nlohmann::json& body);
// The arguments POST /vb/permissions/request sends with "request_shell_approval".
nlohmann::json approval_request_args(const nlohmann::json& body);

// Installs GET /vb/health and its sub-check routes (the relay's is the workspace's), and the
// permission, settings, window, toast and verb routes.
void install_bridge_routes();

}  // namespace td::bridge
