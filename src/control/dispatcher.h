#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "control/dispatch.h"
#include "control/route_keys.h"
#include "control/route_table.h"
#include "net/http_message.h"

// The control API's route dispatcher: selects the route by method and path and runs its
// handler. It is what the front door calls for every request it does not answer itself.

namespace td::control {

// Every family's routes, registered on first use. Only handlers change afterwards.
const RouteTable& control_routes();

// Puts a handler behind a registered route of the process-wide table; the way a subsystem
// that lands later takes over its routes from the not-available default. The route is named by
// its shared key (route_keys.h), as its row names it.
std::expected<void, std::string> install_route_handler(RouteKey route, RouteHandler handler);

// A subsystem's handlers at once: each goes behind its route, and a route the table lacks is
// logged ("[control] could not install <path>: <why>") without keeping the others out.
struct HandlerRow {
  RouteKey route;
  RouteHandler handler;
};
void install_route_handlers(std::initializer_list<HandlerRow> rows);

// The answer of a route whose handler is not part of this build: the feature's status with
// {"error": "<name> is not available in this build", "ok": false}.
net::Response not_available(const Feature& feature);

// Whether an answer says its route did not run because what serves it is not part of this build
// ({"ok": false, "error": "... not available in this build"}), the shape every stand-in answers
// in, from the route table's default to a missing neighbour's.
bool is_not_available_answer(const nlohmann::json& answer);

// One request against a table: no route gives the unknown-endpoint 404; a test-gated route
// with the test API off gives the 404 that names the switch.
boost::asio::awaitable<DispatchResult> dispatch_in(const RouteTable& table, std::string method, std::string path,
                                                   std::string query, net::Request request, SharedApp app,
                                                   RequestContext context);

// One request for a family of every method (RouteTable::family), which the front door hands
// over before its own rules.
boost::asio::awaitable<DispatchResult> dispatch_family(const Route& family, std::string method, std::string path,
                                                       std::string query, net::Request request, SharedApp app);

// The same against control_routes(); the shape of the dispatch slot's route dispatcher.
boost::asio::awaitable<DispatchResult> dispatch_route(std::string method, std::string path, std::string query,
                                                      net::Request request, SharedApp app, RequestContext context);

}  // namespace td::control
