#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/slot.h"
#include "net/http_message.h"

namespace td::shell {
class AppShell;
}

namespace td::control {

// The application handle every connection and request of the control API shares. The shell's
// implementation is safe to call from any thread, so no lock sits around it.
using SharedApp = std::shared_ptr<shell::AppShell>;

// What follows one request through the dispatcher and everything it awaits. Spawned background
// work does not inherit it; it makes its own.
struct RequestContext {
  // The request explicitly asked for AI-thread work while AI Threads is parked.
  bool ai_threads_intent = false;
};

// The answer with its whole body, or a server-level error that ends the connection without one.
using DispatchResult = std::expected<net::Response, std::string>;

// The route dispatcher the front door hands every request it does not answer itself: method,
// path (after the legacy-prefix rewrite), query text, the request and the application handle.
using RouteDispatcherFn = boost::asio::awaitable<DispatchResult> (*)(std::string method, std::string path,
                                                                     std::string query, net::Request request,
                                                                     SharedApp app, RequestContext context);
// The route table of this build (dispatcher.h).
boost::asio::awaitable<DispatchResult> dispatch_route(std::string method, std::string path, std::string query,
                                                      net::Request request, SharedApp app, RequestContext context);
// Who answers what the front door passes on: the route table of this build, or a test's routes.
struct RouteDispatcher {
  RouteDispatcherFn dispatch = &dispatch_route;
};

// 404 with the list of well-known endpoints (the catalogue rows that carry a NotFoundHint, in
// their order) and "error": "unknown endpoint".
net::Response unknown_endpoint();

// 200 (or the given status) with content-type application/json and the compact JSON text.
net::Response json_answer(std::string json, unsigned status = 200);

}  // namespace td::control
