#pragma once

// The verbs that look at or change one agent: its status, an API key, a sign-out, and opening its
// chat surface.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/harness/request_inputs.h"

namespace td::agents::harness {

struct Memory;

// Each answers its verb's JSON object, or why it refused (an unknown agent, a verb the agent does
// not have, a value it does not take, a command or call that failed).
boost::asio::awaitable<VerbAnswer> status(Memory& memory, std::string machine, std::string key);
boost::asio::awaitable<VerbAnswer> apikey_set(Memory& memory, std::string machine, std::string key, std::string value);
boost::asio::awaitable<VerbAnswer> logout(Memory& memory, std::string machine, std::string key);
boost::asio::awaitable<VerbAnswer> open_panel(std::string machine, std::string key);

}  // namespace td::agents::harness
