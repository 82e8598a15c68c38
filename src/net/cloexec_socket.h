#pragma once

#include <expected>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

// Asio makes its sockets without close-on-exec, so a child process started meanwhile (the web
// engine's processes, our own children) would inherit listening sockets and connections. These
// make them with the flag set in the same call, so no other thread's fork can come in between.

namespace td::net {

// An open, unconnected socket for the protocol.
std::expected<boost::asio::ip::tcp::socket, boost::system::error_code> open_cloexec(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp& protocol);

// The acceptor opened for the protocol, not yet bound.
boost::system::error_code open_cloexec(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol);

// The next connection on the acceptor, as a socket on `executor`.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, boost::system::error_code>> accept_cloexec(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::any_io_executor executor);

}  // namespace td::net
