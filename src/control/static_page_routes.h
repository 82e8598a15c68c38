#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "control/route_table.h"

// The pages the control API serves so that they open by URL without the shell's own scheme: the
// pages held in the program, the icon, the window pages (settings, ports, profile, API
// explorer) and the page build's "/_app/" files, all from the page build embedded in the
// program.

namespace td::control::routes {

// The pages held in the program, the icon, the window pages and the page build's files.
boost::asio::awaitable<DispatchResult> get_welcome_page(RouteCall& call);
boost::asio::awaitable<DispatchResult> get_dock_launch_page(RouteCall& call);
boost::asio::awaitable<DispatchResult> get_orbital_loader_page(RouteCall& call);
boost::asio::awaitable<DispatchResult> get_widget_launch_page(RouteCall& call);
boost::asio::awaitable<DispatchResult> get_favicon(RouteCall& call);
boost::asio::awaitable<DispatchResult> get_settings_window(RouteCall& call);
boost::asio::awaitable<DispatchResult> get_ports_window(RouteCall& call);
boost::asio::awaitable<DispatchResult> get_profile_window(RouteCall& call);
boost::asio::awaitable<DispatchResult> get_api_explorer_window(RouteCall& call);
boost::asio::awaitable<DispatchResult> get_app_file(RouteCall& call);

// The content type of a page-build file by its extension, compared exactly.
std::string_view content_type_for(std::string_view file);

// A request path's file inside the page build: leading slashes dropped, empty and "."
// segments dropped, "/" joined; BadPath for a path that could climb out (any ".." in it, also
// inside a name).
struct BadPath {};
std::variant<std::string, BadPath> page_build_file(std::string_view relative);

}  // namespace td::control::routes
