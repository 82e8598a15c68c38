#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "net/timed_websocket.h"

// The page-debugging protocol as a client of the web engine's endpoint on the `cdp` port: the
// target list, the target searches, connections and the read disciplines the AI-thread engine's
// operations share. The endpoint is only trusted when this user's process listens on it, and a
// target's socket address only when it points back at that endpoint. No step logs or retries:
// every failure is an empty result. WebKitGTK serves no such endpoint, so on Linux each operation
// ends at the target list.

namespace td::ai {

struct DevtoolsTarget {
  std::string type;
  std::string url;                    // "" when missing or not text
  std::optional<std::string> socket;  // webSocketDebuggerUrl, when it is text
};

// "localhost:<code_server>/?folder=" and "localhost:<code_server>".
std::string workbench_address_pattern(const base::PortConfig& ports);
std::string workbench_origin_pattern(const base::PortConfig& ports);

// The targets of "/json", or none when nothing of this user listens there, the request fails or
// the answer is not a JSON array.
boost::asio::awaitable<std::optional<std::vector<DevtoolsTarget>>> devtools_target_list(base::PortConfig ports);

// The first target of the kind (any type when `type` is empty) whose URL holds `needle`.
const DevtoolsTarget* devtools_first_target(const std::vector<DevtoolsTarget>& targets, std::string_view type,
                                            std::string_view needle);
// The shell page target: type "page", URL holding the application-page host or "localhost:1420".
const DevtoolsTarget* devtools_shell_page(const std::vector<DevtoolsTarget>& targets);

// A target's socket address, accepted only as ws:// on the endpoint's own loopback host and port.
bool devtools_socket_allowed(std::string_view socket, const base::PortConfig& ports);

// Connects to an allowed socket address; none on any failure.
boost::asio::awaitable<std::optional<net::TimedWebSocket>> devtools_connect(std::string socket,
                                                                           const base::PortConfig& ports,
                                                                           std::chrono::milliseconds limit);

// One command as the JSON text of {id, method[, params]}.
std::string devtools_command(std::int64_t id, std::string_view method, const nlohmann::json& params = nullptr);

// Whether a message is a JSON object whose `id` is exactly that integer (text, fractions and
// exponents never match).
bool devtools_reply_to(const nlohmann::json& message, std::int64_t id);

// The member at the path of object keys; none when a step is missing or not an object.
std::optional<nlohmann::json> devtools_member(const nlohmann::json& value, std::initializer_list<std::string_view> path);

// Counted reading: at most `reads` messages, each awaited at most `each`; a wait that runs out,
// the end of the connection or a non-text message ends it with nothing.
boost::asio::awaitable<std::optional<nlohmann::json>> devtools_counted_reply(net::TimedWebSocket& socket,
                                                                            std::int64_t id, int reads,
                                                                            std::chrono::milliseconds each);

}  // namespace td::ai
