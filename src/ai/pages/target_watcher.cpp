#include "ai/pages/target_watcher.h"

#include <atomic>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/pages/devtools.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "net/http_client.h"
#include "net/loopback_judge.h"
#include "webview/eval/debug_targets.h"

namespace td::ai {
namespace {

using nlohmann::json;

// The browser-level socket address from "/json/version"; none when the endpoint is not this
// user's, does not answer, or names none.
std::optional<std::string> browser_socket(const base::PortConfig& ports) {
  if (!webview::cdp_listener_is_ours(ports.cdp)) return std::nullopt;
  net::HttpRequest request;
  request.url = fmt::format("http://{}:{}/json/version", ports.loopback_host(), ports.cdp);
  request.timeout = std::chrono::seconds(10);
  request.check_connection = net::loopback_distrust;
  auto answer = net::fetch(request);
  if (!answer || answer->status < 200 || answer->status >= 300) return std::nullopt;
  const json version = json::parse(answer->body, nullptr, false);
  if (!version.is_object()) return std::nullopt;
  const auto it = version.find("webSocketDebuggerUrl");
  if (it == version.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::atomic<bool>& started() {
  static std::atomic<bool> flag{false};  // process-wide: one watcher for the program's one browser
  return flag;
}

}  // namespace

base::Notify& cdp_targets_notify() {
  static base::Notify notify;  // process-wide: the targets of the program's one browser changed
  return notify;
}

std::chrono::milliseconds next_target_watch_backoff(std::chrono::milliseconds current,
                                                     const TargetWatcherTimings& timings) {
  return std::min(current * 2, timings.max_backoff);
}

bool is_target_event(std::string_view frame) { return frame.find("\"Target.target") != std::string_view::npos; }

boost::asio::awaitable<void> watch_cdp_targets(base::Clock& clock, TargetWatcherTimings timings) {
  std::chrono::milliseconds backoff = timings.first_backoff;
  for (;;) {
    const base::PortConfig ports = base::get_runtime_ports();
    auto probe = [ports] { return browser_socket(ports); };
    const auto socket_url = co_await base::post_blocking("cdp-target-probe", std::move(probe));
    std::optional<net::TimedWebSocket> socket;
    if (socket_url) socket = co_await devtools_connect(*socket_url, ports, timings.connect_limit);
    if (!socket) {
      co_await clock.sleep_for(backoff);
      backoff = next_target_watch_backoff(backoff, timings);
      continue;
    }
    std::string command = devtools_command(1, "Target.setDiscoverTargets", json{{"discover", true}});
    if (!co_await socket->send(std::move(command))) continue;
    backoff = timings.first_backoff;
    base::log("[cdp] target watcher connected (target events drive the binding manager and frame waits)");
    for (;;) {
      auto event = co_await socket->next(std::chrono::hours(1));
      if (event.kind == net::TimedWebSocket::Kind::ended) break;
      if (event.kind == net::TimedWebSocket::Kind::text && is_target_event(event.data)) {
        cdp_targets_notify().notify_waiters();
      }
    }
    base::log("[cdp] target watcher disconnected; reconnecting");
    co_await clock.sleep_for(timings.reconnect);
  }
}

void ensure_cdp_target_watcher(base::Clock& clock) {
  if (started().exchange(true)) return;
  base::spawn_task("cdp-target-watcher", watch_cdp_targets(clock));
}

bool cdp_target_watcher_started() { return started().load(); }

}  // namespace td::ai
