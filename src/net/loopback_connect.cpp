#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "net/loopback_judge.h"
#include "net/port_probe.h"

namespace td::net {

namespace {

// The connected socket, or none.
base::UniqueFd connect_loopback(std::uint16_t port, std::chrono::milliseconds limit) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  // A non-blocking connect that cannot finish at once reports EINPROGRESS; any other error is
  // final.
  if (errno != EINPROGRESS) return {};
  pollfd waiting{fd.get(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return {};
  int error = 0;
  socklen_t length = sizeof error;
  // Writable does not mean connected: a refused connection wakes poll too, and SO_ERROR tells the
  // two apart.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
  return fd;
}

}  // namespace

bool loopback_connects(std::uint16_t port, std::chrono::milliseconds limit) {
  return static_cast<bool>(connect_loopback(port, limit));
}

bool trusted_loopback_connects(std::uint16_t port, std::chrono::milliseconds limit) {
  const base::UniqueFd fd = connect_loopback(port, limit);
  if (!fd) return false;
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) return false;
  return !loopback_distrust(ConnectionEnds{"127.0.0.1", port, "127.0.0.1", ntohs(local.sin_port)});
}

}  // namespace td::net
