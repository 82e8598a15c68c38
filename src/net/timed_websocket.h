#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.h"

// A WebSocket client whose reads wait a limited time and leave the connection usable: a reader
// on the connection's own strand takes every message as it arrives, and next() waits for the
// next one at most as long as it is told. Usable from any coroutine; dropping it drops the
// connection without a close frame.

namespace td::net {

class TimedWebSocket {
 public:
  enum class Kind {
    text,
    binary,
    control,  // a ping or pong of the other side
    timeout,  // nothing arrived within the limit
    ended,    // the connection closed or failed
  };
  struct Event {
    Kind kind = Kind::ended;
    std::string data;
  };

  // Connects to a ws:// URL, the whole handshake within `limit`. `check_connection` (when given)
  // judges the connection before the handshake, as WebSocketOptions::check_connection does.
  static boost::asio::awaitable<std::expected<TimedWebSocket, std::string>> connect(
      std::string url, std::chrono::milliseconds limit,
      std::function<std::optional<std::string>(const ConnectionEnds& ends)> check_connection = {});

  TimedWebSocket(TimedWebSocket&&) noexcept = default;
  TimedWebSocket& operator=(TimedWebSocket&&) noexcept = default;
  ~TimedWebSocket();

  boost::asio::awaitable<std::expected<void, std::string>> send(std::string text);
  boost::asio::awaitable<Event> next(std::chrono::milliseconds limit);
  // The close handshake (bounded by 2 s), then the connection is dropped.
  boost::asio::awaitable<void> close();

  struct State;  // shared with the connection's reader

 private:
  explicit TimedWebSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace td::net
