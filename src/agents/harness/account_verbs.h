#pragma once

// The verbs that look at or change one agent: its status, an API key, a sign-out, and opening its
// chat surface.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace td::agents::harness {

boost::asio::awaitable<nlohmann::json> status(std::string machine, std::string key);
boost::asio::awaitable<nlohmann::json> apikey_set(std::string machine, std::string key, std::string value);
boost::asio::awaitable<nlohmann::json> logout(std::string machine, std::string key);
boost::asio::awaitable<nlohmann::json> open_panel(std::string machine, std::string key);

}  // namespace td::agents::harness
