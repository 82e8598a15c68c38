#pragma once

// The desktop side of the standalone windows that entry/services.cpp installs: the control API's
// routes of the standalone windows and of the panes' web views, and the pages' commands that act
// on the main window's page and open the tool windows.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace td::windows {

// Both route groups below.
void install_window_routes();
// The /tbw routes; the pane web views' routes.
void install_tbw_routes();
void install_pane_routes();
void install_page_commands();
// The API Explorer window on its event.
void install_api_explorer_window();

// The icon capture of the window's tabs that declare no icon yet (at most one start per window
// every 1.2 s).
boost::asio::awaitable<void> capture_missing_favicons(std::string label);

// "tbw-<ms since the epoch>", never the same twice in this process (the next free millisecond).
std::string new_tbw_label();

}  // namespace td::windows
