#pragma once

// POST /open-in-profile, which opens a web address in a browser of the desktop for an agent or the
// application's pages and records the open, and GET /auth/browser-status, which pairs the last
// sign-in page sent to a browser with the browsers running now.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "control/route_table.h"
#include "control/signin_watch.h"
#include "control/url_opener.h"
#include "core/ai/consent_window.h"
#include "core/windows/wiki_links.h"

namespace td::control::routes {

// What the open routes work with: the clock of the picker's wait, the watch an open of a cloud
// sign-in page starts when assisted sign-in is on, the opener of addresses (whose places the
// profile search reads too), the census of the browsers running now that GET /auth/browser-status
// reads (the program's: ai::auth_browser_state_json), the consent window an open of a sign-in page
// remembers and how long POST /open-url waits for the picker's report before it answers
// "pending". The program's own are made once in entry/.
struct BrowserOpening {
  base::Clock& clock;
  SigninWatch& signin_watch;
  UrlOpener opener;
  std::function<nlohmann::json()> running_browsers;
  ai::ConsentWindow& consent_window;
  std::chrono::milliseconds picker_report_wait{30'000};
  // The wiki and forum whose pages open through a signed-in link.
  windows::WikiLinkSettings wiki_links{};
};
// The routes below answer with `opening`, which outlives them: GET /auth/browser-status, GET
// /browser-profiles (the desktop's browser profiles and the sign-in browser bias), POST
// /open-in-profile, POST /open-url (directly, or through the browser picker, waiting for its
// report) and POST /browser-picker/opened (the picker's report) are installed here.
void install_browser_opening(const BrowserOpening& opening);

// GET /browser-picker/last-open.
boost::asio::awaitable<DispatchResult> get_browser_picker_last_open(RouteCall& call);

// Remembers in `consent` a browser window an open of a sign-in page brought up, so that the
// finished sign-in can close it, and logs where it came from ("(direct open)", "from the open",
// ...). A handle of 0 is no window.
void remember_consent_window(ai::ConsentWindow& consent, std::int64_t hwnd, std::string_view source);

// A sign-in ("consent") page of the maker's cloud or of Claude: an address containing
// "/auth/intent", "/auth/intents" or "oauth/authorize", or Claude's "/login" page.
bool is_consent_url(std::string_view url);
// The same for POST /open-in-profile, which also counts the Claude CLI's "/cai/oauth" pages.
bool is_profile_consent_url(std::string_view url);

// The browser and profile that td-browser-bias.txt asks for sign-in pages, from its text: an
// optional leading "browser:", then "<browser>:<profile>", or "<browser>" alone for the profile
// "Default". None when the trimmed text is empty.
struct BrowserChoice {
  std::string browser;
  std::string profile;
};
std::optional<BrowserChoice> parse_browser_bias(std::string_view text);

// How a browser name reads to the user: "your default browser", "Google Chrome", ...
std::string browser_display_name(std::string_view browser);

}  // namespace td::control::routes
