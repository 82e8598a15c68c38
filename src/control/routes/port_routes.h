#pragma once

#include <nlohmann/json.hpp>

// GET /ports and /ports/all, POST /ports/check and /ports/set: the ports in force, the live port
// map, whether a loopback port is free, and new ports saved for the next launch.

namespace td::control::routes {

// Names the workspace ports that a title-bar widget serves, from the widgets reply of the dock
// wire (the list directly or under `data`): "Widget: <name>". A reply without a list changes
// nothing.
void label_widget_ports(nlohmann::json& port_map, const nlohmann::json& widgets_reply);

}  // namespace td::control::routes
