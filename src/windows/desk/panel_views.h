#pragma once

// Native web views laid over the main window at the rectangles of the editor page's panels, in
// the overlay over the main web view: created, moved and hidden by the page's sync, navigated,
// closed, and enlarged to a centred dialog when their page asks for fullscreen.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "shell/app_shell.h"

namespace td::webview {
class ChildView;
}

namespace td::windows {

struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const LogicalRect&) const = default;
};

// "panelwv-" and the panel id with every character other than an ASCII letter or digit as "-".
std::string panel_wv_label(std::string_view panel_id);
// The main web view's zoom as the page's scale: 1 unless finite and above 0.2.
double page_scale(double zoom);
// Where sync puts a panel: the page's rectangle times the scale (at least 1 by 1), or off screen.
LogicalRect panel_sync_rect(double x, double y, double w, double h, double scale, bool visible);
// The enlarged rectangle in a main window of this inner size (1200 by 800 when unknown): 90 % of
// the width, centred, with at least 84 pixels at the top left to the page's toasts.
LogicalRect panel_zoom_rect(std::optional<std::pair<double, double>> inner);

// The panel web view with this label (main thread), for tests.
webview::ChildView* panel_view(std::string_view label);

// The stacking probe: a web view on the console page placed inside the first panel web view (60
// pixels in from each side, at least 120 by 120), to see whether a later web view is drawn above
// an earlier one; or its removal.
void zorder_probe(bool on);

// The panel commands (td_windows' panel_commands()): panel_webview_sync, panel_webview_nav and
// panel_webview_close, each run on the main thread.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_panel_command(std::string name,
                                                                                    nlohmann::json args,
                                                                                    shell::AppHandle app);
// The zoom (td_windows' panel_zoom()): the labels of the enlarged panel web views, and enlarging
// one to the centred dialog (or restoring it until the page's next sync). Main thread.
std::vector<std::string> zoomed_panel_labels();
void set_panel_fullscreen(const shell::AppHandle& app, const std::string& label, bool on);

}  // namespace td::windows
