#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/timed_websocket.h"

// A trusted-input session with the editor's workbench page over the page-debugging protocol: one
// connection, numbered requests sent one at a time, each answer read back by its id. The
// command palette driver opens one per run and drops it when the run ends. WebKitGTK serves no
// such endpoint, so on Linux the workbench is never found and nothing is dialled.

namespace td::ai {

struct DevtoolsSessionTiming {
  std::chrono::milliseconds connect{10'000};  // the whole websocket handshake
  std::chrono::milliseconds frame{900};       // the wait for each frame of an answer
  int frames = 12;                            // frames read for one answer before giving up
};

// The socket address of the workbench page: the first target of type "page" whose own URL holds
// "localhost:<code_server>/?folder=", when that target's address is text. Does not connect.
boost::asio::awaitable<std::optional<std::string>> ai_threads_workbench_socket_strict();

// Dials a socket address from the target list. Only addresses on the local endpoint are taken,
// and the connection always goes to ws://127.0.0.1:<cdp> with the address's path, so a target
// list can never send input elsewhere. The error is the transport's text.
boost::asio::awaitable<std::expected<net::TimedWebSocket, std::string>> devtools_session_open(
    std::string address, DevtoolsSessionTiming timing = {});

// One request {id, method, params} and its answer: the first JSON frame whose `id` is that
// integer. Nothing when the send fails, a frame is late, the stream ends, a non-text frame (a
// ping as well) arrives, or `frames` frames pass without the answer.
boost::asio::awaitable<std::optional<nlohmann::json>> rpc(net::TimedWebSocket& session, std::int64_t id,
                                                          std::string_view method, nlohmann::json params,
                                                          DevtoolsSessionTiming timing = {});

}  // namespace td::ai
