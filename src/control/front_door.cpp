#include "control/front_door.h"

#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/ai/activation.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/gallery_proxy.h"
#include "net/origins.h"
#include "net/request_guard.h"
#include "shell/view_load.h"

namespace td::control {

boost::asio::awaitable<DispatchResult> handle_control(net::Request request, SharedApp app, RouteDispatcher routes) {
  if (auto refusal = net::check_request_headers(request)) co_return std::move(*refusal);
  // A page of another site cannot read what we answer, but a link, frame, image or form of it
  // still makes the route act, or carries what it answers on to where the page sends the user.
  if (!browser_may_reach(request, browser_reach(request.method, request.path()))) {
    net::Response refusal = net::forbidden_control(net::kForeignPageRefusal);
    // Framed by that page, the refusal shows as nothing, as our pages do.
    refusal.headers.add("content-security-policy", page_framing_policy());
    co_return refusal;
  }
  co_return co_await handle_control_inner(std::move(request), std::move(app), routes);
}

Reach browser_reach(std::string_view method, std::string_view path) {
  const std::optional<Method> parsed = parse_method(method);
  if (!parsed || control_routes().family(path)) return Reach::guarded;
  const auto match = control_routes().match(*parsed, rewrite_legacy_prefix(path));
  return match ? match->route->reach : Reach::guarded;
}

bool own_web_view_load(const net::Request& request) {
  const auto marked = request.header(shell::kOwnWebViewHeader);
  return marked == shell::kOwnWebViewValue && request.headers.count(shell::kOwnWebViewHeader) == 1 &&
         net::is_top_level_document(request);
}

bool browser_may_reach(const net::Request& request, Reach reach) {
  if (request.headers.contains("origin")) return true;
  const bool get = request.method == "GET";
  switch (net::request_starter(request)) {
    case net::RequestStarter::not_a_browser:
    case net::RequestStarter::own_origin:
      return true;
    case net::RequestStarter::none:
      if (reach == Reach::open || (reach == Reach::own_page && net::is_top_level_document(request))) return get;
      // The program's own web view loading a page of ours; no page can add a header to a navigation.
      return get && own_web_view_load(request);
    case net::RequestStarter::other_site:
      return get && reach == Reach::open;
  }
  return false;
}

net::Response preflight_answer() {
  net::Response response;
  response.status = 204;
  response.headers.add("access-control-allow-methods", "GET, POST, OPTIONS");
  response.headers.add("access-control-allow-headers", "content-type");
  response.headers.add("access-control-max-age", "86400");
  return response;
}

bool query_confirms(std::string_view query) {
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (piece == "confirm=1" || piece == "confirm=yes" || piece == "confirm=true") return true;
    if (amp == std::string_view::npos) return false;
    start = amp + 1;
  }
}

bool gate_refuses(const net::Request& request, const safety::Classification& classification) {
  if (classification.tier != safety::SafetyTier::Catastrophic) return false;
  // Only the custom-scheme shell page proves it is ours; its http(s) page host is whatever
  // listens on port 80 or 443 here, and a Referer proves nothing.
  auto origin = request.header("origin");
  if (origin == net::kShellPageSchemeOrigin) return false;
  return !query_confirms(request.query());
}

net::Response splice_safety_hint(net::Response response, const safety::Classification& classification) {
  auto content_type = response.headers.get("content-type");
  if (!content_type || !net::is_visible_ascii(*content_type) ||
      content_type->find("json") == std::string_view::npos) {
    return response;
  }
  nlohmann::json value = nlohmann::json::parse(response.body, nullptr, false);
  if (value.is_discarded()) return response;
  // Nothing ran: a note telling the caller what it just did would report a wipe that never
  // happened.
  if (is_not_available_answer(value)) return response;
  if (value.is_object() && !value.contains("_safety")) value["_safety"] = safety::hint(classification);
  try {
    response.body = value.dump();
    response.headers.remove("content-length");
  } catch (const std::exception&) {
    // The route's own bytes stay.
  }
  return response;
}

std::string rewrite_legacy_prefix(std::string_view path) {
  if (path.starts_with("/vd/")) return "/vb/" + std::string(path.substr(4));
  return std::string(path);
}

boost::asio::awaitable<DispatchResult> handle_control_inner(net::Request request, SharedApp app,
                                                            RouteDispatcher routes) {
  std::string method = request.method;
  std::string path(request.path());
  std::string query(request.query());

  // A family of every method (the agent harness) answers for itself, preflights included.
  if (std::optional<RouteTable::Match> family = control_routes().family(path)) {
    co_return co_await dispatch_family(*family->route, method, path, query, std::move(request), std::move(app));
  }
  if (path.starts_with("/gallery/")) {
    const auto gallery = gallery_proxy().get();
    co_return co_await gallery->handle(method, path, query, std::move(request));
  }
  if (method == "OPTIONS") co_return preflight_answer();

  std::optional<safety::Classification> classification = safety::classify(method, path);
  if (classification && gate_refuses(request, *classification)) {
    net::Response refusal =
        net::Response::json_text(409, safety::gate_refusal(classification->consequence, method, path).dump());
    co_return refusal;
  }

  std::string route_path = rewrite_legacy_prefix(path);
  RequestContext context;
  // The machine's clock: the door is a free function of the control server, which has no clock of its own.
  context.ai_threads_intent = ai::ai_threads_request_intent(base::system_clock(), method, route_path);

  DispatchResult result =
      co_await routes.dispatch(method, route_path, query, std::move(request), std::move(app), context);
  if (!result || !classification) co_return result;
  co_return splice_safety_hint(std::move(*result), *classification);
}

}  // namespace td::control
