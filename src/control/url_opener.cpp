#include "control/url_opener.h"

#include <memory>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/front_hooks.h"
#include "base/log.h"
#include "base/tasks.h"
#include "net/url_parts.h"

namespace td::control {
namespace {

// How the opener went within its settle time; a child that still runs is handed back.
struct OpenerStart {
  std::expected<void, std::string> outcome;
  std::shared_ptr<base::Child> still_running;
};

// Blocking: starts xdg-open with the address as its one argument and waits for it to hand over.
OpenerStart start_opener(const std::string& url, std::chrono::milliseconds settle) {
  base::ChildLaunch launch;
  launch.argv = {"xdg-open", url};
  // Not captured: the browser xdg-open starts inherits these and may live for hours.
  launch.stdout_mode = base::OutputMode::discard;
  launch.stderr_mode = base::OutputMode::discard;
  base::front::with_activation(launch);
  auto child = base::Child::spawn(launch);
  if (!child) return {std::unexpected("default open failed: xdg-open: " + child.error()), nullptr};
  const auto ended = child->wait_exit(settle);
  if (!ended) return {{}, std::make_shared<base::Child>(std::move(*child))};
  if (ended->exit_code == 0) return {{}, nullptr};
  if (ended->exit_code) {
    return {std::unexpected(fmt::format("default open failed: xdg-open exited with status {}", *ended->exit_code)),
            nullptr};
  }
  return {std::unexpected(fmt::format("default open failed: xdg-open ended by signal {}", ended->term_signal)),
          nullptr};
}

boost::asio::awaitable<void> reap_when_ended(std::shared_ptr<base::Child> child, std::chrono::milliseconds interval) {
  // The browser the opener started may share its process group: when this task ends first (the
  // program quits), the opener is let go instead of ending the user's browser with it.
  struct LetRun {
    base::Child& child;
    ~LetRun() { child.release(); }
  } let_run{*child};
  while (!child->wait_exit(std::chrono::milliseconds(0))) co_await base::sleep_for(interval);
}

// Other programs' windows cannot be read on Linux.
std::optional<std::int64_t> new_browser_window(const std::vector<std::int64_t>&) { return std::nullopt; }

}  // namespace

base::Slot<UrlOpenerTiming>& url_opener_timing() {
  static base::Slot<UrlOpenerTiming> slot;
  return slot;
}
TD_LIST_SLOT(control, url_opener_timing);

bool is_web_address(std::string_view url) {
  const auto parts = net::parse_url(url);
  return parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty();
}

boost::asio::awaitable<std::expected<std::string, std::string>> open_url_browser_bg(std::string url, std::string,
                                                                                   std::string, bool, bool) {
  if (!is_web_address(url)) {
    co_return std::unexpected(std::string("default open failed: only http and https addresses are opened"));
  }
  const UrlOpenerTiming t = *url_opener_timing().get();
  auto start = [url, settle = t.settle] { return start_opener(url, settle); };
  OpenerStart started = co_await base::post_blocking("url-opener", start);
  if (!started.outcome) co_return std::unexpected(started.outcome.error());
  if (started.still_running) {
    base::log("[browser] xdg-open still runs {} ms after the open (it waits for the browser it started); reaping it "
              "when it ends",
              t.settle.count());
    base::spawn_task("url-opener-reap", reap_when_ended(std::move(started.still_running), t.reap_interval));
  }
  co_return std::string("default-browser");
}

std::vector<std::int64_t> snapshot_browser_hwnds() { return {}; }

boost::asio::awaitable<std::optional<std::int64_t>> capture_new_browser_window(std::vector<std::int64_t> snapshot) {
  const UrlOpenerTiming t = *url_opener_timing().get();
  for (int look = 0; look < t.window_looks; ++look) {
    co_await base::sleep_for(t.window_look_interval);
    if (auto found = new_browser_window(snapshot)) co_return found;
  }
  co_return std::nullopt;
}

}  // namespace td::control
