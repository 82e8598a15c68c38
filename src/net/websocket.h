#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.h"
#include "net/http_message.h"

// WebSocket connections, both ends: a client for ws:// endpoints (the page-debugging protocol,
// editor services) and the server side of an upgrade our HTTP server handed over.

namespace td::net {

struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

struct WebSocketOptions {
  Headers headers;  // extra handshake headers (client side)
  std::chrono::milliseconds handshake_timeout{10'000};
  std::size_t max_message = 64 * 1024 * 1024;
  // Told of every ping and pong the other side sends (client side); read() answers them itself
  // and never returns them.
  std::function<void()> on_control{};
  // Client side: asked (on the blocking pool) about the connection once it stands and before the
  // handshake, with both its ends; a reason drops it unused and becomes the connect's error. What
  // HttpRequest::check_connection takes (net::loopback_distrust for a fixed port of ours).
  std::function<std::optional<std::string>(const ConnectionEnds& ends)> check_connection{};
};

// The error text of read() once the other side closed normally.
inline constexpr std::string_view kWebSocketClosed = "websocket closed";

class WebSocket {
 public:
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // Connects to "ws://host[:port]/path" on the calling coroutine's executor.
  static boost::asio::awaitable<std::expected<WebSocket, std::string>> connect(std::string url,
                                                                             WebSocketOptions options = {});

  // Completes the upgrade of a request our server handed over (the handler answered with
  // Response::upgrade and passes the request it got).
  static boost::asio::awaitable<std::expected<WebSocket, std::string>> accept(Upgraded connection,
                                                                            const Request& request,
                                                                            WebSocketOptions options = {});

  boost::asio::awaitable<std::expected<WebSocketMessage, std::string>> read();
  boost::asio::awaitable<std::expected<void, std::string>> write(std::string_view data, bool binary = false);
  // Sends a normal close and waits for the other side's (errors are ignored).
  boost::asio::awaitable<void> close();
  // Drops the connection at once without a close frame; a pending read ends with an error. Call
  // it on the executor the connection runs on.
  void abort();
  bool is_open() const;

 private:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A GET asking for "Upgrade: websocket".
bool is_websocket_upgrade(const Request& request);

}  // namespace td::net
