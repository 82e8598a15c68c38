#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

// Writing without waiting. Most small answers and relayed pieces fit the socket's send buffer, so
// trying the write at once saves an asynchronous operation (a trip through the run time, and a
// timer where the stream has a deadline); the caller writes what is left asynchronously.

namespace td::net {

// Sends what the socket takes now (one sendmsg, never blocking, no SIGPIPE). The bytes sent
// (0 when the buffer is full), or the socket's error.
std::expected<std::size_t, boost::system::error_code> send_now(boost::asio::ip::tcp::socket& socket,
                                                               std::span<const boost::asio::const_buffer> buffers);
std::expected<std::size_t, boost::system::error_code> send_now(boost::asio::generic::stream_protocol::socket& socket,
                                                               std::span<const boost::asio::const_buffer> buffers);

}  // namespace td::net
