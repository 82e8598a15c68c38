#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/http_message.h"

// Server-sent events on a connection our HTTP server handed over: the answer head once, then
// events until either side closes.

namespace td::net {

class EventStream {
 public:
  // Writes "200 OK" with content-type text/event-stream, cache-control no-cache and the extra
  // headers (CORS, for example).
  static boost::asio::awaitable<std::expected<EventStream, std::string>> start(Upgraded connection,
                                                                             const Headers& extra = {});

  // One event; a data text with line breaks goes out as several "data:" lines.
  boost::asio::awaitable<std::expected<void, std::string>> send(std::string_view data, std::string_view event = {},
                                                                std::string_view id = {});
  // A comment line, which keeps idle connections and proxies awake.
  boost::asio::awaitable<std::expected<void, std::string>> comment(std::string_view text);
  void close();
  bool is_open() const { return socket_.is_open(); }

 private:
  explicit EventStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  boost::asio::awaitable<std::expected<void, std::string>> write_text(std::string text);
  boost::asio::ip::tcp::socket socket_;
};

// The wire form of one event (exposed for tests and for answers assembled in memory).
std::string format_event(std::string_view data, std::string_view event = {}, std::string_view id = {});

}  // namespace td::net
