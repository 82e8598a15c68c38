#include "control/dispatcher.h"

#include <exception>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "control/answers.h"
#include "control/route_table.h"

namespace td::control {
namespace {

RouteTable& mutable_routes() {
  // The process serves one control API, so one route table.
  static RouteTable table;
  // The process serves one control API, whose routes are registered once.
  static std::once_flag registered;
  std::call_once(registered, [] {
    routes::register_all_routes(table);
    for (const std::string& problem : table.problems()) base::log("[control] route table: {}", problem);
  });
  return table;
}

// The matched route's handler, or the answer of a route whose handler is not in this build.
boost::asio::awaitable<DispatchResult> run_route(const Route& route, std::string method, std::string path,
                                                 std::string query, net::Request request, SharedApp app,
                                                 RequestContext context) {
  if (route.feature->test_gated && !test_api_enabled()) {
    co_return not_found_json("test API disabled: set TD_TEST_API_ENABLED=1 to enable");
  }
  const RouteHandler* handler = route.handler.load(std::memory_order_acquire);
  if (!handler) co_return not_available(*route.feature);

  // A prefix family's handler reads what follows its leading text.
  const std::string_view rest = route.prefix ? std::string_view(path).substr(route.path.size()) : std::string_view();
  RouteCall call{method, path, rest, query, request, std::move(app), context};
  std::string failure;
  try {
    co_return co_await (*handler)(call);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  base::log("[control] {} {} failed: {}", method, path, failure);
  co_return json_status(500, {{"error", fmt::format("internal error: {}", failure)}, {"ok", false}});
}

}  // namespace

const RouteTable& control_routes() { return mutable_routes(); }

std::expected<void, std::string> install_route_handler(RouteKey route, RouteHandler handler) {
  return mutable_routes().install(route, handler);
}

void install_route_handlers(std::initializer_list<HandlerRow> rows) {
  for (const HandlerRow& row : rows) {
    if (auto installed = install_route_handler(row.route, row.handler); !installed) {
      base::log("[control] could not install {}: {}", row.route.path, installed.error());
    }
  }
}

net::Response not_available(const Feature& feature) {
  return json_status(feature.unavailable_status,
                     {{"error", fmt::format("{} is not available in this build", feature.name)}, {"ok", false}});
}

bool is_not_available_answer(const nlohmann::json& answer) {
  if (!answer.is_object()) return false;
  auto ok = answer.find("ok");
  auto error = answer.find("error");
  return ok != answer.end() && *ok == false && error != answer.end() && error->is_string() &&
         error->get_ref<const std::string&>().ends_with("not available in this build");
}

boost::asio::awaitable<DispatchResult> dispatch_in(const RouteTable& table, std::string method, std::string path,
                                                   std::string query, net::Request request, SharedApp app,
                                                   RequestContext context) {
  std::optional<Method> parsed = parse_method(method);
  if (!parsed) co_return unknown_endpoint();
  std::optional<RouteTable::Match> match = table.match(*parsed, path);
  if (!match) co_return unknown_endpoint();
  co_return co_await run_route(*match->route, std::move(method), std::move(path), std::move(query), std::move(request),
                               std::move(app), context);
}

boost::asio::awaitable<DispatchResult> dispatch_family(const Route& family, std::string method, std::string path,
                                                       std::string query, net::Request request, SharedApp app) {
  return run_route(family, std::move(method), std::move(path), std::move(query), std::move(request), std::move(app),
                   RequestContext{});
}

boost::asio::awaitable<DispatchResult> dispatch_route(std::string method, std::string path, std::string query,
                                                      net::Request request, SharedApp app, RequestContext context) {
  return dispatch_in(control_routes(), std::move(method), std::move(path), std::move(query), std::move(request),
                     std::move(app), context);
}

}  // namespace td::control
