#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "control/dispatch.h"
#include "core/telemetry/telemetry.h"

// The dock command wire: the main window's page alone can operate the dock, the title-bar
// widgets and the project-workspace benches, so a command is sent to it as the event
// "dock-command" and its outcome comes back on POST /dock/result.

namespace td::control {

// Sends one command and waits up to the limit for the page's result, returned unchanged; no
// result in time answers {"error": "the dock did not report back within {secs}s", "ok": false,
// "pending": true, "requestId"}. Never fails.
boost::asio::awaitable<nlohmann::json> dock_command(SharedApp app, std::string action, nlohmann::json args,
                                                    std::chrono::seconds limit);

// The wire its callers are handed: the real one unless a test hands in its own page.
struct DockWire {
  boost::asio::awaitable<nlohmann::json> (*command)(SharedApp app, std::string action, nlohmann::json args,
                                                    std::chrono::seconds limit) = &dock_command;
};

// POST /dock/result's part: the result goes to the command waiting under the id; false when
// none waits (never issued, or its command already ended).
bool deliver_dock_result(const std::string& request_id, nlohmann::json result);

// What the routes of the dock, the widgets and the benches are bound to: the wire they and the
// port map's widget labels (routes::install_port_routes) send over, and the sender an applied
// workspace's first "opened_project" is reported on; both outlive the routes.
struct DockRoutes {
  const DockWire& wire;
  telemetry::Sender& telemetry;
};

// The routes of the dock, the widgets and the benches, and POST /dock/result, bound to `routes`
// (which outlives them).
void install_dock_routes(const DockRoutes& routes);

}  // namespace td::control
