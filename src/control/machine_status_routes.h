#pragma once

#include <boost/asio/awaitable.hpp>

#include "control/route_table.h"

// The /wsl/ family (the historic prefix of the workspace machine's routes): a light status, the
// management-plane wedge probe, and the compatibility routes (the GUI-apps setting, the repair
// ladder and the refused unregister); and the /wake/ family of a wake-from-sleep watcher, which
// answers "not registered" while no watcher installed its hooks.

namespace td::control::routes {

boost::asio::awaitable<DispatchResult> get_wsl_status(RouteCall& call);
boost::asio::awaitable<DispatchResult> get_wsl_wedge(RouteCall& call);
boost::asio::awaitable<DispatchResult> post_wsl_wedge_repair(RouteCall& call);
boost::asio::awaitable<DispatchResult> post_wsl_unregister(RouteCall& call);
boost::asio::awaitable<DispatchResult> get_wsl_gui(RouteCall& call);
boost::asio::awaitable<DispatchResult> post_wsl_gui(RouteCall& call);
boost::asio::awaitable<DispatchResult> get_wake_status(RouteCall& call);
boost::asio::awaitable<DispatchResult> post_wake_simulate(RouteCall& call);
boost::asio::awaitable<DispatchResult> post_wake_preview(RouteCall& call);
boost::asio::awaitable<DispatchResult> post_wake_preview_hide(RouteCall& call);
boost::asio::awaitable<DispatchResult> post_wake_config(RouteCall& call);

// Whether a machine listing names the workspace machine, and as running (on one line).
struct MachineListing {
  bool registered = false;
  bool running = false;
};
MachineListing read_machine_listing(std::string_view listing);

}  // namespace td::control::routes
