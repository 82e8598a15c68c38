/*
 * Opens a web address through a named browser's program or the desktop's default handler. The
 * public methods hand a copy of the opener to coroutines, which check the address first and then
 * run the blocking part, `open_inner`, through `base::post_blocking`. That part yields an
 * `OpenerStart`: a text saying what was done or why not, plus the child process if it has not been
 * seen to end. Such a child goes to a background task that polls until it ends, so an open does
 * not wait for the browser to close.
 */
#include "control/url_opener.h"

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/front_hooks.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/test_switches.h"
#include "control/browsers.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/url_parts.h"

namespace td::control {
namespace {

// How an open went; a child that still runs is handed back to be reaped.
struct OpenerStart {
  // From the launchers a success is an empty text; `open_inner` replaces it with the words the
  // caller sees.
  std::expected<std::string, std::string> outcome;
  // Null when there is nothing to reap, as with every failed outcome.
  std::shared_ptr<base::Child> still_running;
};

// Blocking: starts one launcher of the default handler and waits for it to hand over. Its texts name
// the launcher by its file name.
OpenerStart start_launcher(const UrlOpener& opener, std::vector<std::string> argv, std::chrono::milliseconds settle) {
  // Taken before `argv` is moved away below. `argv` must not be empty; `default_open` skips empty
  // launchers.
  const std::string name = base::utf8_lossy(std::filesystem::path(argv.front()).filename().native());
  base::ChildLaunch launch;
  launch.argv = std::move(argv);
  // Not captured: the browser a launcher starts inherits these and may live for hours.
  launch.stdout_mode = base::OutputMode::discard;
  launch.stderr_mode = base::OutputMode::discard;
  // Must come before the spawn, as it changes the launch the child is started from.
  opener.activate(launch);
  auto child = base::Child::spawn(launch);
  if (!child) return {std::unexpected(name + ": " + child.error()), nullptr};
  const auto ended = child->wait_exit(settle);
  // Still running after `settle` counts as success, not as a timeout: with the default 5000 ms, a
  // launcher that fails only after 6 s is reported as opened.
  if (!ended) return {std::string(), std::make_shared<base::Child>(std::move(*child))};
  if (ended->exit_code == 0) return {std::string(), nullptr};
  // An exit code is present only for a child that exited by itself. Status 3 gives "xdg-open
  // exited with status 3"; a child killed by signal 9 has no code and falls through to "xdg-open
  // ended by signal 9".
  if (ended->exit_code) return {std::unexpected(fmt::format("{} exited with status {}", name, *ended->exit_code)), nullptr};
  return {std::unexpected(fmt::format("{} ended by signal {}", name, ended->term_signal)), nullptr};
}

// Blocking: the front opener, then each launcher (the program's: xdg-open, then gio open). The error
// names every launcher's failure.
OpenerStart default_open(const UrlOpener& opener, const std::string& url, std::chrono::milliseconds settle) {
  if (opener.open_front(url)) return {std::string(), nullptr};
  std::string failures;
  // Each launcher is copied, so that adding the address leaves the opener's own list unchanged for
  // the next open.
  for (auto argv : opener.launchers()) {
    if (argv.empty()) continue;
    argv.push_back(url);
    OpenerStart start = start_launcher(opener, std::move(argv), settle);
    // The first success ends the search, a launcher that still runs included; trying the next one
    // as well could open the page twice.
    if (start.outcome) return start;
    if (!failures.empty()) failures += "; ";
    failures += start.outcome.error();
  }
  // Failures are joined in launcher order, as in "xdg-open exited with status 3; gio exited with
  // status 2". With no launcher to try, the text is empty and only the caller's prefix remains.
  return {std::unexpected(failures), nullptr};
}

// Blocking: the whole open but the reaping.
OpenerStart open_inner(const UrlOpener& opener, const std::string& url, const std::string& browser,
                       const std::string& profile, bool fresh) {
  const std::chrono::milliseconds settle = opener.options().settle;
  const BrowserPlaces& places = opener.places();
  const bool asks_default = browser.empty() || browser == "default";
  // A fresh window cannot be asked of the default handler, which is given the address alone. So
  // only a plain open goes there at once; a fresh one needs the default browser's own program,
  // looked up below.
  if (asks_default && !fresh) {
    OpenerStart start = default_open(opener, url, settle);
    if (!start.outcome) start.outcome = std::unexpected("default open failed: " + start.outcome.error());
    else start.outcome = std::string("default-browser");
    return start;
  }
  const std::string id = asks_default ? fresh_default_browser_id(detect_default_browser(places)) : browser;
  for (const auto& candidate : browser_exe_candidates(id, places)) {
    std::error_code ec;
    // The error-code form does not throw: a path that cannot be examined is passed over like a
    // missing one.
    if (!std::filesystem::exists(candidate, ec)) continue;
    base::ChildLaunch launch;
    launch.argv = {candidate};
    for (auto& arg : browser_arguments(id, profile, fresh, url)) launch.argv.push_back(std::move(arg));
    launch.stdout_mode = base::OutputMode::inherit;
    launch.stderr_mode = base::OutputMode::inherit;
    opener.activate(launch);
    auto child = base::Child::spawn(launch);
    // The first candidate that exists decides. If it cannot be started, the open fails here,
    // without trying later candidates or the default handler.
    if (!child) return {std::unexpected("spawn failed: " + child.error()), nullptr};
    std::string method = base::utf8_lossy(std::filesystem::path(candidate).filename().native());
    // For example "firefox profile=Work fresh-window".
    if (!profile.empty()) method += " profile=" + profile;
    if (fresh) method += " fresh-window";
    // A browser is not waited for at all, unlike a launcher, so its child is always handed back
    // for reaping.
    return {std::move(method), std::make_shared<base::Child>(std::move(*child))};
  }
  // Reached when no candidate exists. The default handler takes only the address, so the profile
  // and the fresh window have no effect on this path.
  OpenerStart start = default_open(opener, url, settle);
  if (!start.outcome) start.outcome = std::unexpected("no browser exe found, default open failed: " + start.outcome.error());
  else start.outcome = std::string("fallback-default-browser");
  return start;
}

// Polls with a zero wait and sleeps on the clock in between, so no thread is held while a browser
// stays open for hours. The clock is held by reference and must outlive the task.
boost::asio::awaitable<void> reap_when_ended(std::shared_ptr<base::Child> child, std::chrono::milliseconds interval,
                                             base::Clock& clock) {
  // A browser or the one a launcher started may share its process group: when this task ends
  // first (the program quits), the child is let go instead of ending the user's browser with it.
  struct LetRun {
    base::Child& child;
    ~LetRun() { child.release(); }
  } let_run{*child};
  while (!child->wait_exit(std::chrono::milliseconds(0))) co_await clock.sleep_for(interval);
}

// Other programs' windows cannot be read on Linux.
std::optional<std::int64_t> new_browser_window(const std::vector<std::int64_t>&) { return std::nullopt; }

// The opens proper take the opener by value, so that what they read lives in their own frame
// however briefly the caller's opener lives.
boost::asio::awaitable<std::expected<std::string, std::string>> open_url_browser(UrlOpener opener, std::string url,
                                                                                std::string browser,
                                                                                std::string profile, bool fresh) {
  // Tested ahead of the address check so that an empty address gets its own message.
  if (url.empty()) co_return std::unexpected(std::string("missing url"));
  if (auto refused = web_address_refusal(url)) co_return std::unexpected(std::move(*refused));
  // A profile is one argument of its own to Firefox ("-P <profile>"): one that began with "-" would
  // be read as an option.
  if (profile.starts_with('-')) co_return std::unexpected(std::string("a profile name may not begin with '-'"));
  const UrlOpenerOptions& t = opener.options();
  // Captures copies, because the job runs apart from this coroutine.
  auto start = [opener, url, browser, profile, fresh] { return open_inner(opener, url, browser, profile, fresh); };
  OpenerStart started = co_await base::post_blocking("url-opener", start);
  if (!started.outcome) co_return std::unexpected(started.outcome.error());
  if (started.still_running) {
    // The search also matches "fallback-default-browser", so both ways through the default handler
    // are logged.
    if (started.outcome->find("default-browser") != std::string::npos) {
      base::log("[browser] xdg-open still runs {} ms after the open (it waits for the browser it started); reaping it "
                "when it ends",
                t.settle.count());
    }
    // Spawned rather than awaited: the caller gets its answer now, while the child may run on for
    // hours.
    base::spawn_task("reap-child", reap_when_ended(std::move(started.still_running), t.reap_interval, opener.clock()));
  }
  co_return *started.outcome;
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> open_in_profile(UrlOpener opener, std::string url,
                                                                                  std::string profile_dir,
                                                                                  std::string browser, bool fresh) {
  if (url.empty()) co_return std::unexpected(std::string("missing url"));
  // A sign-in address carries its token in the query: masked before it is cut for the log.
  base::log("[browser] Opening {} in {}:{} fresh={}", base::utf8_prefix(base::mask_url_secrets(url), 80), browser,
            profile_dir, fresh);
  if (!fresh && (browser.empty() || browser == "default")) {
    // `open_url_browser` makes this check too, but the front opener is asked before that call and
    // must not be given an unchecked address.
    if (auto refused = web_address_refusal(url)) co_return std::unexpected("Failed to open: " + *refused);
    // The job is named before it is awaited: g++ 12 destroys a lambda made inside a co_await
    // expression twice.
    auto ask_front = [opener, url] { return opener.open_front(url); };
    auto front_open = base::post_blocking("url-opener", std::move(ask_front));
    if (co_await std::move(front_open)) co_return nlohmann::json{{"ok", true}, {"browser", "default"}, {"front", true}};
    // The front opener did not take the address. The profile is passed as empty, since this path
    // leaves the choice to the default browser.
    auto opened = co_await open_url_browser(opener, url, "default", "", false);
    if (!opened) co_return std::unexpected("Failed to open: " + opened.error());
    co_return nlohmann::json{{"ok", true}, {"browser", "default"}};
  }
  auto opened = co_await open_url_browser(opener, url, browser, profile_dir, fresh);
  base::log("[browser] open_in_browser_profile -> {} ({})", opened.has_value(), opened ? *opened : opened.error());
  if (!opened) co_return std::unexpected("Failed to open: " + opened.error());
  co_return nlohmann::json{{"ok", true}, {"browser", browser}, {"profile", profile_dir}, {"fresh", fresh}, {"detail", *opened}};
}

boost::asio::awaitable<std::optional<std::int64_t>> look_for_new_window(UrlOpener opener,
                                                                        std::vector<std::int64_t> snapshot) {
  const UrlOpenerOptions& t = opener.options();
  for (int look = 0; look < t.window_looks; ++look) {
    // Sleeps before each look, the first included, to give the window time to appear. With the
    // defaults, finding nothing takes 10 x 300 ms = 3 s; with `window_looks` at 0 it ends at once.
    co_await opener.clock().sleep_for(t.window_look_interval);
    if (auto found = new_browser_window(snapshot)) co_return found;
  }
  co_return std::nullopt;
}

}  // namespace

UrlOpenerBoundaries program_url_opener_boundaries(base::Clock& clock) {
  // A switch that is set but empty counts as not set.
  if (const auto folder = base::test_switch(base::TestSwitch::browsers); folder && !folder->empty()) {
    const std::filesystem::path dir(*folder);
    // Starts from the desktop's places and replaces four fields; whatever is not replaced keeps
    // the desktop's value.
    BrowserPlaces places = desktop_browser_places();
    places.program_dirs = {dir.string()};
    places.flatpak_exports = dir / "flatpak";
    places.system_mimeapps = {};
    places.default_handler_query = {(dir / "xdg-settings").string(), "get", "default-web-browser"};
    // The launchers are named by their path inside the folder, so the desktop's own xdg-open and
    // gio are not picked up.
    return {.places = std::move(places),
            .front = {},
            .launchers = {{(dir / "xdg-open").string()}, {(dir / "gio").string(), "open"}},
            .activation = {},
            .clock = clock};
  }
  return {.places = desktop_browser_places(),
          .front = base::front::open_url_front,
          .launchers = {{"xdg-open"}, {"gio", "open"}},
          .activation = base::front::with_activation,
          .clock = clock};
}

boost::asio::awaitable<std::expected<std::string, std::string>> UrlOpener::open(std::string url, std::string browser,
                                                                                std::string profile, bool fresh) const {
  // Not a coroutine itself: `*this` is copied during this call, so the returned awaitable does not
  // depend on this object.
  return open_url_browser(*this, std::move(url), std::move(browser), std::move(profile), fresh);
}

boost::asio::awaitable<std::expected<std::string, std::string>> UrlOpener::open_bg(std::string url,
                                                                                   std::string browser,
                                                                                   std::string profile, bool fresh,
                                                                                   bool) const {
  return open_url_browser(*this, std::move(url), std::move(browser), std::move(profile), fresh);
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> UrlOpener::open_in_browser_profile(
    std::string url, std::string profile_dir, std::string browser, bool fresh) const {
  return open_in_profile(*this, std::move(url), std::move(profile_dir), std::move(browser), fresh);
}

boost::asio::awaitable<std::optional<std::int64_t>> UrlOpener::capture_new_browser_window(
    std::vector<std::int64_t> snapshot) const {
  return look_for_new_window(*this, std::move(snapshot));
}

bool is_web_address(std::string_view url) {
  const auto parts = net::parse_url(url);
  // The host test is needed beside the scheme: an address may parse and still name no host.
  return parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty();
}

// Agrees with `is_web_address` by asking it first; the steps after that only choose the wording.
// Their order matters, as the host check at the end relies on the prefix having been found.
std::optional<std::string> web_address_refusal(std::string_view url) {
  if (is_web_address(url)) return std::nullopt;
  const std::string lower = base::to_lower(url.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return std::string("only http and https addresses are opened");
  }
  // An http or https address all the same: say what in it libcurl would not take.
  for (const char c : url) {
    if (c == ' ') return std::string("the address holds a space, which a web address carries only as %20");
    // Without the cast, where char is signed, bytes of 0x80 and above would be negative and UTF-8
    // letters would be reported as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::string("the address holds a line break, a tab or another control character");
    }
  }
  // libcurl takes a quote in the path; in the host name it cannot stand.
  std::string_view authority = url.substr(url.find(':') + 1);
  while (authority.starts_with('/')) authority.remove_prefix(1);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  for (const char c : authority) {
    if (c == '"' || c == '\'') return fmt::format("the address holds a quote ({}) in its host name", c);
  }
  return std::string("the address is not a well-formed http or https address (its host name cannot be read)");
}

std::string fresh_default_browser_id(const std::optional<std::string>& detected) {
  if (!detected) return "default";
  const std::string lower = base::to_lower(*detected);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("chromium")) return "chromium";
  if (has("chrome")) return "chrome";
  // "edge" must be the whole name, since as a part it would also match a word such as "knowledge".
  if (has("msedge") || lower == "edge") return "edge";
  if (has("firefox")) return "firefox";
  if (has("brave")) return "brave";
  if (has("vivaldi")) return "vivaldi";
  return "default";
}

std::vector<std::string> browser_arguments(std::string_view id, std::string_view profile, bool fresh,
                                           std::string_view url) {
  std::vector<std::string> args;
  if (id == "firefox") {
    // "Default" is treated like no profile for Firefox, which then chooses its own. "Work" with a
    // fresh window gives -P, Work, -new-window and the address.
    if (!profile.empty() && profile != "Default") args.insert(args.end(), {"-P", std::string(profile)});
    if (fresh) args.emplace_back("-new-window");
  } else {
    // Name and value form one argument, so "Profile 1" needs no quoting despite its space.
    if (!profile.empty()) args.push_back("--profile-directory=" + std::string(profile));
    args.emplace_back("--no-first-run");
    args.emplace_back("--no-default-browser-check");
    if (fresh) args.emplace_back("--new-window");
  }
  // The address goes last, after every option.
  args.emplace_back(url);
  return args;
}

bool raise_window_for_user(std::int64_t) { return false; }

std::vector<std::int64_t> snapshot_browser_hwnds() { return {}; }

}  // namespace td::control
