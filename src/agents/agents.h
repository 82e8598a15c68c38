#pragma once

// What the control API calls of the agent harness: the whole "/agents/..." family of routes.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http_message.h"

namespace td::shell {
class AppShell;
}

namespace td::agents {

// Answers one "/agents/..." request (method, path, query text, the request itself and the
// application handle); an error only when the connection must end without an answer.
boost::asio::awaitable<std::expected<net::Response, std::string>> handle_request(std::string method, std::string path,
                                                                                  std::string query,
                                                                                  net::Request request,
                                                                                  std::shared_ptr<shell::AppShell> app);

}  // namespace td::agents
