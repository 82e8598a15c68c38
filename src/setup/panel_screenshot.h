#pragma once

// The pages' command screenshot_panel: the main window pictured by the companion bridge app's
// window capture and cut to the set-up panel or the editor frame, as the page measures them. It
// finds the page over the page-debugging endpoint first; WebKitGTK serves none, so here it
// normally answers "CDP not available: ...".

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "shell/app_shell.h"

namespace td::setup {

// The companion app's window list and command-line tool, and the limits of the requests.
struct PanelShotPeers {
  std::uint16_t window_list_port = 8766;
  std::string bridge_cli = "velk-bridge-cli";
  std::chrono::milliseconds request_limit{10'000};
  std::chrono::milliseconds capture_limit{60'000};
};
PanelShotPeers& panel_shot_peers();

// {ok, panel, path} or, with a crop, {ok, panel, full, cropped, clip}; or the failure text. The
// files are named by the clock's time.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> screenshot_panel(shell::AppHandle app,
                                                                                    std::string panel,
                                                                                    const base::Clock& clock);

}  // namespace td::setup
