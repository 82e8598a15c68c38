/*
 * Creates and accepts TCP sockets with raw system calls that set close-on-exec, then hands the
 * descriptors to Asio objects. Until assign succeeds the descriptor belongs to this code, which
 * closes it on failure; afterwards the Asio object owns it. Failures come back as error codes, not
 * exceptions.
 */
#include "net/cloexec_socket.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace td::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Call it straight after the failed system call, before anything else can overwrite errno.
boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

}  // namespace

std::expected<tcp::socket, boost::system::error_code> open_cloexec(const asio::any_io_executor& executor,
                                                                   const tcp& protocol) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(last_error());
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  return socket;
}

boost::system::error_code open_cloexec(tcp::acceptor& acceptor, const tcp& protocol) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return last_error();
  boost::system::error_code ec;
  acceptor.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

asio::awaitable<std::expected<tcp::socket, boost::system::error_code>> accept_cloexec(tcp::acceptor& acceptor,
                                                                                      asio::any_io_executor executor) {
  // A listener in blocking mode would hold the thread in accept4 until a client comes.
  if (!acceptor.non_blocking()) {
    boost::system::error_code ec;
    acceptor.non_blocking(true, ec);
    if (ec) co_return std::unexpected(ec);
  }
  for (;;) {
    // Linux does not pass the listener's flags on to accepted sockets, so both are asked for here.
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      boost::system::error_code ec;
      tcp::socket socket(executor);
      socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        co_return std::unexpected(ec);
      }
      co_return socket;
    }
    // Saved at once, as later calls may change errno.
    const int error = errno;
    // A connection that was reset before it was taken is simply gone; try the next one.
    if (error == EINTR || error == ECONNABORTED) continue;
    if (error != EAGAIN && error != EWOULDBLOCK)
      co_return std::unexpected(boost::system::error_code(error, boost::system::system_category()));
    // Waits only once the queue is empty. Readiness is no promise, since the connection may be
    // gone by then, so the loop goes back to accept4 instead of assuming one is there.
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
  }
}

}  // namespace td::net
