#pragma once

// What the control API calls of the agent harness: the whole "/agents/..." family of routes.
// The harness itself lives above the workspace, bridge and shell libraries (agents/harness/),
// which the control API may not link; its handler is installed into `request_handler()`.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "net/http_message.h"

namespace td::shell {
class AppShell;
}

namespace td::agents {

using HandlerAnswer = std::expected<net::Response, std::string>;

// Answers one "/agents/..." request (method, path, query text, the request itself and the
// application handle); an error only when the connection must end without an answer.
boost::asio::awaitable<HandlerAnswer> handle_request(std::string method, std::string path, std::string query,
                                                     net::Request request, std::shared_ptr<shell::AppShell> app);

// The harness's request handler. Without the harness every request gets a 404 saying so.
struct RequestHandler {
  std::function<boost::asio::awaitable<HandlerAnswer>(std::string method, std::string path, std::string query,
                                                      net::Request request, std::shared_ptr<shell::AppShell> app)>
      handle;
};
base::Slot<RequestHandler>& request_handler();

}  // namespace td::agents
