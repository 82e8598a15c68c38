/*
 * Gathers the caller's buffers into one list and offers it to the kernel without blocking. Both
 * public overloads hand their native descriptor to the same helper, so TCP and generic stream
 * sockets follow the same rules. The count returned may end in the middle of a buffer, and the
 * caller has to continue from that byte.
 */
#include "net/send_now.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

namespace td::net {

namespace {

std::expected<std::size_t, boost::system::error_code> send_on(int fd, std::span<const boost::asio::const_buffer> buffers) {
  std::array<iovec, 8> pieces{};
  std::size_t count = 0;
  for (const auto& buffer : buffers) {
    // Empty buffers take no slot: sizes 200, 0 and 3000 give two pieces.
    if (buffer.size() == 0) continue;
    if (count == pieces.size()) break;  // the rest goes with the caller's asynchronous write
    pieces[count++] = iovec{const_cast<void*>(buffer.data()), buffer.size()};
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    // The signal came before any byte was taken, so the same list can be offered again unchanged.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  }
}

}  // namespace

std::expected<std::size_t, boost::system::error_code> send_now(boost::asio::ip::tcp::socket& socket,
                                                               std::span<const boost::asio::const_buffer> buffers) {
  return send_on(socket.native_handle(), buffers);
}

std::expected<std::size_t, boost::system::error_code> send_now(boost::asio::generic::stream_protocol::socket& socket,
                                                               std::span<const boost::asio::const_buffer> buffers) {
  return send_on(socket.native_handle(), buffers);
}

}  // namespace td::net
