#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

// A response body that arrives piece by piece while it is written (an answer relayed from
// another server), so that it is never held whole in memory.

namespace td::net {

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece of the body, valid until the next call; empty once the body is complete. An
  // error ends the body early: the connection it is written to then closes, since the client
  // cannot tell a cut body from a whole one otherwise.
  virtual boost::asio::awaitable<std::expected<std::string_view, std::string>> next() = 0;
};

}  // namespace td::net
