#pragma once

// The "/agents/" family of the control API: every request, whatever its method, is answered 200
// with a JSON object; a refusal has "ok" false and an "error".

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/agents.h"

namespace td::agents::harness {

boost::asio::awaitable<HandlerAnswer> handle(std::string method, std::string path, std::string query,
                                             net::Request request, std::shared_ptr<shell::AppShell> app);

}  // namespace td::agents::harness
