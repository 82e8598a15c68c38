#include "webview/eval/debug_targets.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/tasks.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "net/http_client.h"
#include "net/loopback_judge.h"
#include "shell/script_call.h"
#include "webview/eval/context_eval.h"
#include "webview/eval/scripts.h"

namespace td::webview {
namespace {

using nlohmann::json;

std::expected<net::HttpResponse, std::string> get(const std::string& url, std::chrono::milliseconds limit) {
  net::HttpRequest request;
  request.url = url;
  request.timeout = limit;
  request.connect_timeout = limit;
  return net::fetch(request);
}

// A GET of the DevTools port: the very connection it goes out on must reach a listener of the
// desktop user's or the workspace's, else nothing is sent and it counts as no answer ("the
// listener on :<port> is another user's").
std::expected<net::HttpResponse, std::string> get_debug(const std::string& url, std::chrono::milliseconds limit) {
  net::HttpRequest request;
  request.url = url;
  request.timeout = limit;
  request.connect_timeout = limit;
  request.follow_redirects = false;
  std::optional<std::uint16_t> refused;
  request.check_connection = [&refused](const net::ConnectionEnds& ends) {
    auto reason = net::loopback_distrust(ends);
    if (reason) refused = ends.peer_port;
    return reason;
  };
  auto answer = net::fetch(request);
  if (!answer && refused) return std::unexpected(fmt::format("the listener on :{} is another user's", *refused));
  return answer;
}

// The owners of the sockets listening on the port on a loopback or any address.
void listeners_in(const char* table, std::uint16_t port, bool v6, std::vector<uid_t>& uids) {
  std::ifstream file(table);
  std::string line;
  std::getline(file, line);
  while (std::getline(file, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state != "0A") continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    const std::string address = local.substr(0, colon);
    const bool loopback_or_any =
        v6 ? address == "00000000000000000000000000000000" || address == "00000000000000000000000001000000" ||
                 address == "0000000000000000FFFF00000100007F" || address == "0000000000000000FFFF000000000000"
           : address == "0100007F" || address == "00000000";
    if (loopback_or_any) uids.push_back(static_cast<uid_t>(uid));
  }
}

}  // namespace

namespace {

std::vector<uid_t> listener_owners(std::uint16_t port) {
  std::vector<uid_t> uids;
  listeners_in("/proc/net/tcp", port, false, uids);
  listeners_in("/proc/net/tcp6", port, true, uids);
  return uids;
}

}  // namespace

bool cdp_listener_is_ours(std::uint16_t port) {
  const std::vector<uid_t> uids = listener_owners(port);
  return !uids.empty() && std::ranges::all_of(uids, [](uid_t uid) { return uid == ::getuid(); });
}

bool cdp_listener_is_foreign(std::uint16_t port) {
  return std::ranges::any_of(listener_owners(port), [](uid_t uid) { return uid != ::getuid(); });
}

namespace {

json parse_list(const std::string& text) {
  auto parsed = json::parse(text, nullptr, false);
  return parsed.is_array() ? parsed : json::array();
}

std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A server answers when any status below 500 arrives.
bool server_answers(const std::string& url, std::chrono::milliseconds limit) {
  auto answer = get(url, limit);
  return answer && answer->status <= 499;
}

// The blocking steps as awaitables made by plain functions: g++ 12 destroys a lambda temporary
// inside a co_await expression twice.
boost::asio::awaitable<std::expected<net::HttpResponse, std::string>> get_on_pool(std::string url,
                                                                                   std::chrono::milliseconds limit) {
  return base::post_blocking("cdp-targets", [url = std::move(url), limit] { return get_debug(url, limit); });
}
boost::asio::awaitable<bool> answers_on_pool(std::uint16_t port, DebugTargetLimits limits) {
  return base::post_blocking("cdp-targets", [port, limits] { return cdp_answers(port, limits); });
}
boost::asio::awaitable<bool> ours_on_pool(std::uint16_t port, std::uint16_t code_server, DebugTargetLimits limits) {
  return base::post_blocking("cdp-targets", [port, code_server, limits] { return cdp_is_ours(port, code_server, limits); });
}
boost::asio::awaitable<bool> server_on_pool(std::string url, std::chrono::milliseconds limit) {
  return base::post_blocking("cdp-targets", [url = std::move(url), limit] { return server_answers(url, limit); });
}

boost::asio::awaitable<control::DispatchResult> post_reload_errors(const WindowLayerRoutes& routes,
                                                                  control::RouteCall&) {
  const ErrorPageCounts counts = co_await reload_error_pages(target_eval_on(routes.frames));
  co_return control::ok_json(
      {{"_hints",
        {{"note",
          "Panes on chrome-error:// whose intended URL answers again are navigated back to it; panes whose server does "
          "not answer are left on the error page. wake-heal runs this for five minutes after every wake."}}},
       {"ok", true},
       {"reloaded", counts.reloaded},
       {"still_down", counts.still_down}});
}

boost::asio::awaitable<control::DispatchResult> post_screenshot_td_window(control::RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const std::string path = body->is_object() ? text_of(*body, "output_path") : std::string();
  if (path.empty()) co_return control::ok_json({{"error", "missing 'output_path' field"}, {"ok", false}});
  // The capture of a native window by its title exists only on Windows; the path is not touched.
  co_return control::ok_json({{"error", "native window capture is not available on Linux"}, {"ok", false}});
}

}  // namespace

bool cdp_answers(std::uint16_t port, const DebugTargetLimits& limits) {
  auto answer = get_debug(fmt::format("http://127.0.0.1:{}/json/version", port), limits.version);
  return answer && answer->status >= 200 && answer->status <= 299;
}

bool cdp_is_ours(std::uint16_t port, std::uint16_t code_server, const DebugTargetLimits& limits) {
  if (!cdp_answers(port, limits) || !cdp_listener_is_ours(port)) return false;
  auto answer = get_debug(fmt::format("http://127.0.0.1:{}/json", port), limits.ours);
  if (!answer) return false;
  return answer->body.find(fmt::format("localhost:{}", code_server)) != std::string::npos ||
         answer->body.find(fmt::format("127.0.0.1:{}", code_server)) != std::string::npos;
}

boost::asio::awaitable<std::optional<std::uint16_t>> reconcile_cdp_port(DebugTargetLimits limits) {
  const base::PortConfig ports = base::get_runtime_ports();
  const std::uint16_t held = ports.cdp;
  // Another user's listener on the held port answers for none of our web views: it is dead to us
  // (the probe's own connection is judged, so its answer is never believed).
  if (co_await answers_on_pool(held, limits)) co_return std::nullopt;
  for (std::uint32_t port = limits.scan_first; port <= limits.scan_last; ++port) {
    if (port == held) continue;
    const auto candidate = static_cast<std::uint16_t>(port);
    const bool ours = co_await ours_on_pool(candidate, ports.code_server, limits);
    if (!ours) continue;
    base::set_runtime_cdp(candidate);
    base::log("[cdp-reconcile] adopted WebView2's real CDP :{} (found by dynamic-range scan; held dead :{})", candidate,
              held);
    co_return candidate;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::expected<json, std::string>> cdp_target_list(base::PortConfig ports,
                                                                         DebugTargetLimits limits) {
  const std::string host = ports.loopback_host();
  // What another user's program listening on the port lists is none of our web views: the list's
  // own connection is judged before anything is asked on it.
  std::string list_url = fmt::format("http://{}:{}/json", host, ports.cdp);
  auto first = co_await get_on_pool(std::move(list_url), limits.list);
  if (first) co_return parse_list(first->body);
  const std::string error = first.error();
  const auto adopted = co_await reconcile_cdp_port(limits);
  if (!adopted) co_return std::unexpected("CDP not available: " + error);
  std::string adopted_url = fmt::format("http://{}:{}/json", host, *adopted);
  auto second = co_await get_on_pool(std::move(adopted_url), limits.list);
  if (!second) co_return std::unexpected("CDP not available: " + error);
  co_return parse_list(second->body);
}

TargetEval target_eval_on(const FrameBus& frames, TargetEvalLimits limits) {
  return [&frames, limits](base::PortConfig ports, std::string target, std::string script) {
    return frame_bus_eval_in_target(frames, std::move(ports), std::move(target), std::nullopt, std::nullopt,
                                    std::nullopt, std::move(script), limits);
  };
}

boost::asio::awaitable<ErrorPageCounts> reload_error_pages(TargetEval eval, DebugTargetLimits limits) {
  ErrorPageCounts counts;
  const base::PortConfig ports = base::get_runtime_ports();
  auto targets = co_await cdp_target_list(ports, limits);
  if (!targets) co_return counts;
  for (const json& target : *targets) {
    if (!target.is_object()) continue;
    const std::string type = text_of(target, "type");
    if (type != "webview" && type != "iframe" && type != "page") continue;
    const std::string id = text_of(target, "id");
    const std::string url = text_of(target, "url");
    if (id.empty() || url.find(app_page_host()) != std::string::npos || url.starts_with("devtools://")) continue;
    auto where = co_await eval(ports, id, "location.href");
    if (!where) continue;
    const std::string href = where->value.is_string() ? where->value.get<std::string>() : std::string();
    if (!href.starts_with("chrome-error://")) continue;
    const std::string address = url.starts_with("http") ? url : where->frame;
    if (!address.starts_with("http")) continue;
    const bool answers = co_await server_on_pool(address, limits.server);
    if (answers) {
      std::string reload = shell::script_call(pane_reload_script(), json{{"address", address}});
      (void)co_await eval(ports, id, std::move(reload));
      base::log("[wake-heal] pane: reloaded {} (was on Edge's error page, server answers again)", address);
      ++counts.reloaded;
    } else {
      base::log("[wake-heal] pane: {} still on Edge's error page and its server does not answer; leaving it", address);
      ++counts.still_down;
    }
  }
  co_return counts;
}

void install_window_layer_routes(const WindowLayerRoutes& routes) {
  control::install_route_handlers({
      {control::keys::kPostPanesReloadErrors, control::bind_route(&post_reload_errors, routes)},
      {control::keys::kPostTestScreenshotTdWindow, &post_screenshot_td_window},
  });
}

}  // namespace td::webview
