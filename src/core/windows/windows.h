#pragma once

// What the rest of the program calls of the standalone windows and the panel web views: the
// pages' commands for them, the page it renders for the control API, the handlers of the pages'
// window events and the panel web views enlarged over the main window.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/slot.h"
#include "core/windows/wiki_links.h"

namespace td::windows {

// The console page: polls GET /logs/tail with the returned offset and shows the log.
std::string console_page_html();

// The handlers of the pages' window events, each with the event's payload.
void on_api_explorer_open(const shell::AppHandle& app, const nlohmann::json& payload);
void on_tbw_open(const shell::AppHandle& app, const nlohmann::json& payload);
// "tbw-close" has two handlers: one closes the window the payload names, the other its current
// tab (or the window when it has fewer than two tabs).
void on_tbw_close(const shell::AppHandle& app, const nlohmann::json& payload);
void on_tbw_close_tab(const shell::AppHandle& app, const nlohmann::json& payload);
void on_tbw_chrome_toggle(const shell::AppHandle& app, const nlohmann::json& payload);
void on_tbw_nav(const shell::AppHandle& app, const nlohmann::json& payload);
void on_panel_webview_fullscreen(const shell::AppHandle& app, const nlohmann::json& payload);
void on_debug_zorder_probe(const shell::AppHandle& app, const nlohmann::json& payload);

// The labels of the panel web views enlarged over the whole main window, and enlarging one (or
// restoring its normal bounds).
std::vector<std::string> panel_zoomed_labels();
void panel_webview_set_fullscreen(const shell::AppHandle& app, const std::string& label, bool on);

// A single-use signed-in address for a page of the maker's wiki or forum, for opening it where the
// user's cloud session is not (a browser, a standalone window); none for any other address or when
// none can be had, and the caller opens its own. `links` names the wiki and forum (the maker's own
// unless a test hands its stand-in's).
boost::asio::awaitable<std::optional<std::string>> wiki_logged_in_url(std::string url, WikiLinkSettings links = {});

// Answers one of the pages' invoke commands this subsystem owns (by name, with the command's
// arguments as read by the command table): its JSON answer or its rejection text.
std::expected<nlohmann::json, std::string> answer_command(std::string_view name, const nlohmann::json& args,
                                                          const shell::AppHandle& app);
// The same for the commands that run as tasks of the run time (those that act on a page or a web
// view, whose window operations are awaited on the main thread).
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_command(std::string name, nlohmann::json args,
                                                                              shell::AppHandle app);

// The desktop side's parts, above the web views and the shell; entry/services.cpp installs them.
using EventHandler = std::function<void(const shell::AppHandle& app, const nlohmann::json& payload)>;
struct WindowEvents {
  EventHandler tbw_open;
  EventHandler tbw_close;
  EventHandler tbw_close_tab;
  EventHandler tbw_chrome_toggle;
  EventHandler tbw_nav;
  EventHandler debug_zorder_probe;
};
base::Slot<WindowEvents>& window_events();

// The API Explorer window, opened or brought forward (main thread).
struct ApiExplorerWindow {
  std::function<void(const shell::AppHandle& app)> open;
};
base::Slot<ApiExplorerWindow>& api_explorer_window();

struct PanelZoom {
  std::function<std::vector<std::string>()> zoomed_labels;
  std::function<void(const shell::AppHandle& app, const std::string& label, bool on)> set_fullscreen;
};
base::Slot<PanelZoom>& panel_zoom();

// A panel web view put in the background (hidden: parked) or shown again, and a closed one
// forgotten; the main window's layer above keeps the set and logs its changes.
struct PanelParking {
  std::function<void(std::string_view label, bool parked)> set_parked;
  std::function<void(std::string_view label)> forget;
};
base::Slot<PanelParking>& panel_parking();

using CommandAnswer = std::function<std::expected<nlohmann::json, std::string>(
    std::string_view name, const nlohmann::json& args, const shell::AppHandle& app)>;
using CommandTask = std::function<boost::asio::awaitable<std::expected<nlohmann::json, std::string>>(
    std::string name, nlohmann::json args, shell::AppHandle app)>;
// The commands that act on the main window's page and open the tool windows.
struct PageCommands {
  CommandAnswer answer;
  CommandTask run;
};
base::Slot<PageCommands>& page_commands();
// The commands of the panel web views.
struct PanelCommands {
  CommandTask run;
};
base::Slot<PanelCommands>& panel_commands();
// The commands of the standalone windows themselves (the open in a browser profile is the
// browser layer's own, in control/url_opener.h).
struct ViewCommands {
  CommandAnswer answer;
  CommandTask run;
};
base::Slot<ViewCommands>& view_commands();

// Whether the command belongs to panel_commands() or view_commands() rather than page_commands().
bool is_panel_command(std::string_view name);
bool is_view_command(std::string_view name);

}  // namespace td::windows
