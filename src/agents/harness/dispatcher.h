#pragma once

// The "/agents/" family of the control API: every request, whatever its method, is answered 200
// with a JSON object; a refusal has "ok" false and an "error".

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/agents/agents.h"
#include "agents/harness/signin_session.h"

namespace td::agents::harness {

struct Memory;

// The verbs remember into `memory` and the sign-ins are started by `signin`; both outlive the call.
boost::asio::awaitable<HandlerAnswer> handle(Memory& memory, const SignIn& signin, std::string method,
                                             std::string path, std::string query, net::Request request,
                                             std::shared_ptr<shell::AppShell> app);

}  // namespace td::agents::harness
