#pragma once

#include <expected>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace td::base {

// A non-blocking IPv4 TCP acceptor with SO_REUSEADDR and close-on-exec, listening with a
// backlog of 128 and registered with `executor`'s reactor (accept on that same run time).
// Errors are one line: "socket create: ...", "set_reuse_address: ...", "set_nonblocking: ...",
// "bind <a.b.c.d:port>: ...", "listen: ...", "from_std: ...". Logs nothing, waits on nothing.
std::expected<boost::asio::ip::tcp::acceptor, std::string> reuse_bind_tcp(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& address);

inline std::expected<boost::asio::ip::tcp::acceptor, std::string> reuse_bind_tcp(
    boost::asio::io_context& context, const boost::asio::ip::tcp::endpoint& address) {
  return reuse_bind_tcp(boost::asio::any_io_executor(context.get_executor()), address);
}

}  // namespace td::base
