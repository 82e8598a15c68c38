#pragma once

// The desktop side of the standalone windows that entry/services.cpp installs: the control API's
// routes of the standalone windows and of the panes' web views, and the API Explorer window.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "core/windows/wiki_links.h"
#include "shell/app_shell.h"
#include "webview/eval/frame_eval.h"

namespace td::windows {

// Both route groups below.
void install_window_routes(webview::FrameBus frames, WikiLinkSettings wiki_links = {});
// The /tbw routes, whose opens of the wiki's and forum's pages (`wiki_links`: the maker's own
// unless a test hands its stand-in's) go through a signed-in link, and whose state reads the tabs'
// icons from their pages over `frames`; the pane web views' routes.
void install_tbw_routes(webview::FrameBus frames, WikiLinkSettings wiki_links = {});
void install_pane_routes();
// The API Explorer window (td_windows' api_explorer_window()): opened, or brought forward.
void open_api_explorer(const shell::AppHandle& app);

// The icon capture of the window's tabs that declare no icon yet (at most one start per window
// every 1.2 s on the clock), asking each tab's page over `frames`, which the capture keeps.
boost::asio::awaitable<void> capture_missing_favicons(webview::FrameBus frames, std::string label, base::Clock& clock);

// "tbw-<ms since the epoch>", never the same twice in this process (the next free millisecond).
std::string new_tbw_label();

}  // namespace td::windows
