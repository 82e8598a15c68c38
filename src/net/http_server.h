#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/http_message.h"
#include "net/peer_access.h"

// The HTTP/1 server every loopback service of ours runs on: one coroutine per connection,
// keep-alive, bounded and time-limited request heads and bodies, the shared peer and header
// guard, and hand-over of the connection for WebSocket upgrades and event streams.

namespace td::net {

struct ServerLimits {
  // Request line and header fields together.
  std::size_t head_bytes = 64 * 1024;
  // Whole request body; large enough for the file uploads the control API accepts as JSON.
  std::uint64_t body_bytes = 256ull * 1024 * 1024;
  // From the first byte of a request head to its end; also how long a new connection may stay
  // silent before its first request.
  std::chrono::milliseconds head_time{30'000};
  // Longest pause while a request body arrives.
  std::chrono::milliseconds body_pause{30'000};
  // Wait for the next request on a kept-alive connection; zero waits for ever.
  std::chrono::milliseconds idle_time{0};
  // Longest time one answer may take to write.
  std::chrono::milliseconds write_time{120'000};
};

struct ServerOptions {
  ServerLimits limits;
  AccessPolicy access;
  bool keep_alive = true;
  // A client that sends nothing for this long gets the handler's answer to an empty request
  // (empty method and target); without it such a client waits for idle_time.
  std::optional<std::chrono::milliseconds> answer_silence_after;
  // A client that closes its sending side without sending anything gets that answer too.
  bool answer_silent_close = false;
  // Tag of the log lines about refused connections, e.g. "[control]".
  std::string log_tag = "[http]";
};

struct Server {
  Handler handler;
  ServerOptions options;
};

// The text used for a connection the peer dropped in the middle of a request.
inline constexpr std::string_view kConnectionClosedEarly = "connection closed before message completed";

// Serves one accepted connection until it ends. Nothing on a normal end (the peer closed
// between requests, an idle time-out, an answered request with "connection: close"); else the
// error's text. A peer the access policy refuses is logged and closed.
boost::asio::awaitable<std::expected<void, std::string>> serve_connection(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<const Server> server);

// Accepts for ever on the acceptor's executor, each connection in a coroutine of its own.
// An accept error is passed to on_accept_error (if given) and the loop pauses for
// accept_error_pause before accepting again; a connection's error text goes to
// on_connection_error. Ends when the acceptor is closed or the coroutine is cancelled.
struct AcceptLoopOptions {
  std::chrono::milliseconds accept_error_pause{250};
  std::function<void(const std::string&)> on_accept_error;
  std::function<void(const std::string&)> on_connection_error;
};
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                         std::shared_ptr<const Server> server,
                                         AcceptLoopOptions options = {});

// Starts accept_loop on the acceptor's executor; the loop owns the acceptor, so stopping and
// destroying the run time ends everything.
void spawn_accept_loop(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Server> server,
                       AcceptLoopOptions options = {});

}  // namespace td::net
