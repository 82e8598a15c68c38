#pragma once

// The answer of every "/agents/..." request until the harness is installed (defaults.cpp).

#include <memory>
#include <string>

#include "core/agents/agents.h"

namespace td::agents {

// 404 {"error":"the agent harness is not available in this build","ok":false}.
boost::asio::awaitable<HandlerAnswer> harness_not_built(std::string method, std::string path, std::string query,
                                                        net::Request request, std::shared_ptr<shell::AppShell> app);

}  // namespace td::agents
