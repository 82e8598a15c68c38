#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "control/dock_wire.h"
#include "control/route_table.h"

// GET /ports and /ports/all, POST /ports/check and /ports/set: the ports in force, the live port
// map, whether a loopback port is free, and new ports saved for the next launch.

namespace td::control::routes {

// GET /ports/all labels the widgets' ports from what `wire` (which outlives the route) answers.
void install_port_routes(const DockWire& wire);

boost::asio::awaitable<DispatchResult> get_ports(RouteCall& call);
boost::asio::awaitable<DispatchResult> get_ports_all(const DockWire& wire, RouteCall& call);
boost::asio::awaitable<DispatchResult> post_ports_check(RouteCall& call);
boost::asio::awaitable<DispatchResult> post_ports_set(RouteCall& call);

// Names the workspace ports that a title-bar widget serves, from the widgets reply of the dock
// wire (the list directly or under `data`): "Widget: <name>". A reply without a list changes
// nothing.
void label_widget_ports(nlohmann::json& port_map, const nlohmann::json& widgets_reply);

}  // namespace td::control::routes
