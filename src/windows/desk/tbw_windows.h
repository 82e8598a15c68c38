#pragma once

// The standalone browser windows: a native window of the shell whose web view is the 44-pixel
// chrome bar, with one web view per tab below it (only the active one shown), the tab registry
// kept informed of every tab's address and title, and the navigation actions of the chrome bar.
// Main thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shell/app_shell.h"
#include "core/windows/windows.h"

namespace td::windows {

struct TbwSize {
  double width = 1360;
  double height = 900;
};

// The inner size a new window gets: the asked one (or the default), each side at most 92 % of the
// monitor's logical width and 88 % of its height.
TbwSize clamp_tbw_size(TbwSize asked, std::optional<TbwSize> monitor);

// Whether the shell may take the label: letters, digits, "-", "/", ":" and "_".
bool valid_window_label(std::string_view label);

// {"ok": true, "label", "title"}, or the failure.
std::expected<nlohmann::json, std::string> build_tbw_window_opts(const shell::AppHandle& app, const std::string& url,
                                                                std::optional<std::string> label, bool chromeless,
                                                                std::optional<std::string> title,
                                                                std::optional<TbwSize> size);

// Where the tooltip window goes, in physical pixels: the client area's corner plus the chrome
// bar's logical offsets times the scale factor, each product cut to a 32-bit integer (toward
// zero, saturating; not a number gives 0).
struct TipCorner {
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const TipCorner&) const = default;
};
TipCorner tip_position(TipCorner corner, double scale, double x, double y);

// Only the focused standalone window animates at full speed: every tab page of the others is
// capped at 4 animation frames per second. Logs each window's mode change ("[tbw-speed] <label>
// -> full (in front)|slow") and sends every tab its cap (0 or 4) on every run. The windows'
// focus, move and close reactions schedule it.
boost::asio::awaitable<void> frame_caps_apply_all();
void frame_caps_apply_soon();

// The handlers of the window events, as window_events() takes them: open a window on "url"
// ("label", "title", "chromeless", "width" and "height" optional); close the window "label"; close
// its current tab (the window when it has fewer than two); show or hide its chrome bar; a
// navigation action of the bar ("action": go, back, forward, reload, new-tab, close-tab,
// switch-tab, move, tip-show, tip-hide); the stacking probe ("on").
WindowEvents tbw_window_events();

// The standalone windows' own commands (td_windows' view_commands()): open_webview_window.
std::expected<nlohmann::json, std::string> answer_tbw_command(std::string_view name, const nlohmann::json& args,
                                                              const shell::AppHandle& app);
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_tbw_command(std::string name,
                                                                                  nlohmann::json args,
                                                                                  shell::AppHandle app);

}  // namespace td::windows
