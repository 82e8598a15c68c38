#pragma once

// Opening a web address for the user in a browser of the desktop, and finding the browser window
// an open brought up. On Linux every open goes through the desktop's URL opener (xdg-open), which
// hands the address to the user's default browser; a named browser and profile are only recorded
// by the callers. Browser windows cannot be told apart here, so none is ever found.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/slot.h"

namespace td::control {

struct UrlOpenerTiming {
  // How long the opener may take to hand the address over. One still running then waits for the
  // browser it started (xdg-open without a desktop environment does): the open counts as done and
  // the opener is reaped when it ends, looked at this often.
  std::chrono::milliseconds settle{5000};
  std::chrono::milliseconds reap_interval{2000};
  // The look for the window an open brought up: this many looks, this far apart.
  int window_looks = 10;
  std::chrono::milliseconds window_look_interval{300};
};
base::Slot<UrlOpenerTiming>& url_opener_timing();

// The only addresses handed to the desktop: http and https URLs as libcurl reads them. Anything
// else (file:, a desktop entry, a custom scheme) could start a program instead of a page.
bool is_web_address(std::string_view url);

// Opens the URL in a browser: success with what was done ("default-browser"), or why it failed
// ("default open failed: ..."). The browser, profile, fresh-window and background wishes do not
// change what happens on Linux.
boost::asio::awaitable<std::expected<std::string, std::string>> open_url_browser_bg(std::string url,
                                                                                   std::string browser,
                                                                                   std::string profile, bool fresh,
                                                                                   bool background);

// The native handles of the browser windows open now (none can be read on Linux).
std::vector<std::int64_t> snapshot_browser_hwnds();

// Looks for a browser window that is not in the snapshot, window_looks times window_look_interval
// apart: its handle, or none after the last look (always none on Linux).
boost::asio::awaitable<std::optional<std::int64_t>> capture_new_browser_window(std::vector<std::int64_t> snapshot);

}  // namespace td::control
