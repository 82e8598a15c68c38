#pragma once

// Opening a web address for the user outside the application: in a named browser of the desktop
// and one of its profiles (the program started with the address as its last argument, never
// through a shell), or with the desktop's default handler (the front opener, then xdg-open, then
// gio open, as the opener's boundaries name them). Only http and https addresses are opened:
// anything else could make a browser or the default handler run a program. Browser windows cannot
// be told apart on Linux, so none is ever found and none is raised.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/clock.h"
#include "control/browsers.h"

namespace td::control {

struct UrlOpenerOptions {
  // How long the opener may take to hand the address over. One still running then waits for the
  // browser it started (xdg-open without a desktop environment does): the open counts as done and
  // the opener is reaped when it ends, looked at this often.
  std::chrono::milliseconds settle{5000};
  std::chrono::milliseconds reap_interval{2000};
  // The look for the window an open brought up: this many looks, this far apart.
  int window_looks = 10;
  std::chrono::milliseconds window_look_interval{300};
};

// What the opens reach on this computer, and the clock they wait on.
struct UrlOpenerBoundaries {
  // Where the browsers' programs, the default-application lists and the default-handler query are.
  BrowserPlaces places;
  // The desktop's default handler: the front opener (none when empty; false when it could not open
  // the address), then each launcher in turn with the address as its last argument.
  std::function<bool(std::string_view url)> front;
  std::vector<std::vector<std::string>> launchers;
  // Hands a program the opens start the desktop's activation token, so that its window may come to
  // the front; none leaves its environment as it is.
  std::function<void(base::ChildLaunch& launch)> activation;
  base::Clock& clock;
};

// The program's own: the desktop's places (desktop_browser_places()), the front opener of
// base/front_hooks, then xdg-open, then gio open, the activation token of base/front_hooks, on
// `clock`. In a test run whose switch names a folder of browsers (TD_TEST_BROWSERS), that folder's
// only: its programs are the only ones searched, its xdg-settings is the default-handler query, its
// xdg-open and gio the launchers, its "flatpak" folder the system's Flatpak launchers; no system
// list, no front opener and no token.
UrlOpenerBoundaries program_url_opener_boundaries(base::Clock& clock);

// The opens below with one set of boundaries and pauses. A value: the program's own is made once
// in entry/ with program_url_opener_boundaries(), a test makes one with its fixture's boundaries,
// pauses and clock. The clock must outlive every copy and the reaping tasks their opens started.
class UrlOpener {
 public:
  using Options = UrlOpenerOptions;
  using Boundaries = UrlOpenerBoundaries;
  explicit UrlOpener(Boundaries boundaries, Options options = {})
      : clock_(&boundaries.clock),
        places_(std::move(boundaries.places)),
        front_(std::move(boundaries.front)),
        launchers_(std::move(boundaries.launchers)),
        activation_(std::move(boundaries.activation)),
        options_(options) {}

  const Options& options() const { return options_; }
  const BrowserPlaces& places() const { return places_; }
  base::Clock& clock() const { return *clock_; }
  // The front opener's answer; false when there is none.
  bool open_front(std::string_view url) const { return front_ && front_(url); }
  const std::vector<std::vector<std::string>>& launchers() const { return launchers_; }
  // Gives `launch` the activation token when the boundaries hand one.
  void activate(base::ChildLaunch& launch) const {
    if (activation_) activation_(launch);
  }

  // Opens the URL in the browser (a browser id, "default" or empty) and profile (a profile's dir,
  // or empty), in a fresh window when asked: success with what was done ("default-browser",
  // "fallback-default-browser", or the program's name with " profile=<profile>" and
  // " fresh-window"), or why nothing was opened. Returns once the program is started.
  boost::asio::awaitable<std::expected<std::string, std::string>> open(std::string url, std::string browser,
                                                                       std::string profile, bool fresh) const;
  // The same; the window manager decides focus on Linux, so the background wish changes nothing.
  boost::asio::awaitable<std::expected<std::string, std::string>> open_bg(std::string url, std::string browser,
                                                                          std::string profile, bool fresh,
                                                                          bool background) const;

  // The page command's open: `url` in `browser` with the profile directory `profile_dir` (a fresh
  // window when asked). A plain open of the default browser goes to the front opener first
  // ({"ok": true, "browser": "default", "front": true}), then to the desktop's default handler
  // ({"ok": true, "browser": "default"}); any other gives {"ok", "browser", "profile", "fresh",
  // "detail"}. Fails with "missing url", or "Failed to open: " and why.
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> open_in_browser_profile(std::string url,
                                                                                            std::string profile_dir,
                                                                                            std::string browser,
                                                                                            bool fresh) const;

  // Looks for a browser window that is not in the snapshot, window_looks times
  // window_look_interval apart: its handle, or none after the last look (always none on Linux).
  boost::asio::awaitable<std::optional<std::int64_t>> capture_new_browser_window(
      std::vector<std::int64_t> snapshot) const;

 private:
  base::Clock* clock_;
  BrowserPlaces places_;
  std::function<bool(std::string_view url)> front_;
  std::vector<std::vector<std::string>> launchers_;
  std::function<void(base::ChildLaunch& launch)> activation_;
  Options options_;
};

// The only addresses handed to the desktop: http and https URLs as libcurl reads them. Anything
// else (file:, a desktop entry, a custom scheme) could start a program instead of a page.
bool is_web_address(std::string_view url);
// Why an address is not handed to the desktop, saying what in it was refused; none for a web
// address.
std::optional<std::string> web_address_refusal(std::string_view url);

// The browser id a fresh window of the default browser is opened with, from what
// detect_default_browser gave ("default" when it names none we start ourselves).
std::string fresh_default_browser_id(const std::optional<std::string>& detected);

// The arguments after the program: Firefox's form for "firefox", Chromium's for every other id.
std::vector<std::string> browser_arguments(std::string_view id, std::string_view profile, bool fresh,
                                           std::string_view url);

// Brings the browser window an open brought up to the front; nothing can on Linux (false).
bool raise_window_for_user(std::int64_t hwnd);

// The native handles of the browser windows open now (none can be read on Linux).
std::vector<std::int64_t> snapshot_browser_hwnds();

}  // namespace td::control
