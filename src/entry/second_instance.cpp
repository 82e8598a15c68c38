#include "entry/second_instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "net/http_client.h"
#include "net/socket_owner.h"

namespace td::entry {
namespace {

std::atomic<bool>& second_instance_flag() {
  // Whether another instance already runs is one fact about this launch of the process.
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  // Only a listener of the desktop user's own can be another instance of ours: another account
  // that holds the port is none, and this start then moves off the port instead of keeping it.
  if (connected) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    connected = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0;
    if (connected) {
      const auto owner = net::find_peer_socket({"127.0.0.1", port, "127.0.0.1", ntohs(local.sin_port)});
      connected = owner && *owner && (*owner)->uid == ::getuid();
    }
  }
  ::close(fd);
  return connected;
}

bool second_instance_likely() { return second_instance_flag().load(); }

void set_second_instance_likely() { second_instance_flag().store(true); }

}  // namespace td::entry
