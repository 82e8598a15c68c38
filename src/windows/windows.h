#pragma once

// What the rest of the program calls of the standalone windows and the panel web views: the
// pages' commands for them, the page it renders for the control API, the handlers of the pages'
// window events and the panel web views enlarged over the main window.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shell/app_shell.h"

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
// none can be had, and the caller opens its own.
boost::asio::awaitable<std::optional<std::string>> wiki_logged_in_url(std::string url);

// Answers one of the pages' invoke commands this subsystem owns (by name, with the command's
// arguments as read by the command table): its JSON answer or its rejection text.
std::expected<nlohmann::json, std::string> answer_command(std::string_view name, const nlohmann::json& args,
                                                          const shell::AppHandle& app);

}  // namespace td::windows
