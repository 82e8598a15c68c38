#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "net/http_message.h"
#include "net/http_server.h"
#include "net/socket_deadline.h"

// Writing an answer whose body is a BodyStream (used by the server's connection code).
//
// The framing follows what the handler's headers say: a valid content-length is kept and exactly
// that many bytes follow; without one an HTTP/1.1 client gets the body chunked and an HTTP/1.0
// client gets it up to the end of the connection. A handler's transfer-encoding is never sent.

namespace td::net {

struct StreamedWrite {
  boost::system::error_code error;  // writing to the client failed
  bool reusable = false;            // the connection may carry the next request
};

// Writes go through the connection's deadline: each write is limited by limits.write_time, the
// waits for the next piece are not.
boost::asio::awaitable<StreamedWrite> write_streamed_response(boost::asio::ip::tcp::socket& socket,
                                                              SocketDeadline& deadline, Response& response,
                                                              unsigned version, bool head_only, bool keep_alive,
                                                              const ServerLimits& limits);

}  // namespace td::net
