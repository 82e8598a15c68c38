#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/http_message.h"
#include "net/large_body_gate.h"
#include "net/loopback_listen.h"
#include "net/peer_access.h"

// The HTTP/1 server every loopback service of ours runs on: one coroutine per connection, each on
// a strand of its own, keep-alive with idle connections closed, bounded and time-limited request
// heads and bodies, the shared peer and header guard with the CORS origin rule, and hand-over of
// the connection for WebSocket upgrades and event streams.

namespace td::net {

struct ServerLimits {
  // Request line and header fields together.
  std::size_t head_bytes = 64 * 1024;
  // Whole request body, unless ServerOptions::body_limit_for gives the request one of its own:
  // the JSON our servers take (a parsed JSON body costs many times its size in memory).
  std::uint64_t body_bytes = 4ull * 1024 * 1024;
  // Bodies over this size count as large; at most large_bodies_at_once of them are read and
  // handled at once per server, the others wait their turn.
  std::uint64_t large_body_bytes = 1024 * 1024;
  std::size_t large_bodies_at_once = 4;
  // From the first byte of a request head to its end; also how long a new connection may stay
  // silent before its first request.
  std::chrono::milliseconds head_time{30'000};
  // Longest pause while a request body arrives, and the longest the whole body may take.
  std::chrono::milliseconds body_pause{30'000};
  std::chrono::milliseconds body_time{300'000};
  // Wait for the next request on a kept-alive connection.
  std::chrono::milliseconds idle_time{60'000};
  // Longest time one answer may take to write.
  std::chrono::milliseconds write_time{120'000};
  // After a final answer to a request whose body was not read to its end: how long the rest of
  // it is read and dropped, so that closing does not reset the answer away before the client
  // reads it.
  std::chrono::milliseconds linger_time{2'000};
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
  // A request's own body limit (an upload route's), in place of limits.body_bytes.
  std::function<std::optional<std::uint64_t>(const Request&)> body_limit_for;
  // With access.check_headers: the Host and Origin rule of a server that answers on more names
  // than the shared guard knows (its refusal, or none), in place of that guard's. The answers'
  // CORS origin is the server's either way.
  std::function<std::optional<Response>(const Request&)> header_rule;
  // Tag of the log lines about refused connections, e.g. "[control]".
  std::string log_tag = "[http]";
};

struct Server {
  Handler handler;
  ServerOptions options;
  // Shared by the server's connections.
  std::shared_ptr<LargeBodyGate> large_bodies = std::make_shared<LargeBodyGate>();
};

// The text used for a connection the peer dropped in the middle of a request.
inline constexpr std::string_view kConnectionClosedEarly = "connection closed before message completed";

// How a served connection ended in error, as the server that ended it tells it apart (the text
// says the rest).
enum class ConnectionErrorCode {
  peer_closed,  // the peer dropped the connection in the middle of a request or its answer
  failed,       // a request that could not be read or answered, or a handler that failed
};
struct ConnectionError {
  ConnectionErrorCode code = ConnectionErrorCode::failed;
  std::string text;
};

// Serves one accepted connection until it ends, on a strand of its own whatever the socket's
// executor is (the caller may run it on a multi-threaded one). Nothing on a normal end (the peer closed between
// requests, a time limit passed, an answered request with "connection: close"); else the error's
// text. A peer the access policy refuses is logged and closed.
//
// A request that frames itself ambiguously (two Host headers, a transfer coding other than plain
// "chunked") gets 400 before any handler sees it. With access.check_headers, a request whose
// Host, absolute-form target or Origin the guard refuses gets the guard's 403, and every
// answer's access-control-allow-origin is the request's Origin (which the guard let through) or
// absent: never "*", whatever the handler wrote.
boost::asio::awaitable<std::expected<void, ConnectionError>> serve_connection(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<const Server> server);

// A strand of its own for one connection, on the threads under `executor` (under any strands of
// it). A socket made on it and served from a coroutine on it runs without a second queue.
boost::asio::any_io_executor connection_strand(const boost::asio::any_io_executor& executor);

// Accepts for ever on the acceptor's executor, each connection in a coroutine of its own on a
// strand of its own.
// An accept error is passed to on_accept_error (if given) and the loop pauses for
// accept_error_pause before accepting again; a connection's error goes to on_connection_error. Ends when the acceptor is closed or the coroutine is cancelled.
struct AcceptLoopOptions {
  std::chrono::milliseconds accept_error_pause{250};
  // The threads the next connection runs on (its strand is made on them); by default those
  // under the acceptor's executor.
  std::function<boost::asio::any_io_executor()> connection_threads;
  std::function<void(const std::string&)> on_accept_error;
  std::function<void(const ConnectionError&)> on_connection_error;
};
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                         std::shared_ptr<const Server> server,
                                         AcceptLoopOptions options = {});

// Starts accept_loop on the acceptor's executor; the loop owns the acceptor, so stopping and
// destroying the run time ends everything.
void spawn_accept_loop(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Server> server,
                       AcceptLoopOptions options = {});

// Both families of a loopback port (bind_loopback's), each accepted as accept_loop accepts one;
// ends when both have ended. The port counts as this process's (own_loopback_name) while the
// acceptors' record lives.
boost::asio::awaitable<void> accept_loop(LoopbackAcceptors& acceptors, std::shared_ptr<const Server> server,
                                         AcceptLoopOptions options = {});
// The same on the first acceptor's executor, the loop owning the acceptors.
void spawn_accept_loop(LoopbackAcceptors acceptors, std::shared_ptr<const Server> server,
                       AcceptLoopOptions options = {});

}  // namespace td::net
