#pragma once

// The "/agents/" family of the control API: every request, whatever its method, is answered 200
// with a JSON object; a refusal has "ok" false and an "error".

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/agents/agents.h"
#include "agents/harness/signin_session.h"

namespace td::agents::harness {

// The sign-ins are started by `signin`, which outlives the call.
boost::asio::awaitable<HandlerAnswer> handle(const SignIn& signin, std::string method, std::string path,
                                             std::string query, net::Request request,
                                             std::shared_ptr<shell::AppShell> app);

}  // namespace td::agents::harness
