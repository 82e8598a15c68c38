#pragma once

// A loopback port nothing listens on, for a test to hand to a program or a stand-in.
//
// Not one the kernel picks (bind to port 0): that port comes from the range the kernel also takes
// the source ports of outgoing connections from, and once let go, another test's connection on a
// busy run could take it as its own end before the stand-in listened ("Address already in use").
// So the port comes from below that range, is checked free by binding it, and is held for this
// process by an abstract socket of its number: other test programs drawing at the same time skip
// it. The most recent draws stay held (not all of them, so that a whole test program run as one
// process does not run out of descriptors); an older port is in use or done with by then.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>

namespace td::testing_support {

namespace free_port_detail {

// Whether nothing on either loopback holds the port (a listener or a connection's end): the
// program's servers take a port by both families, so a port held by [::1] alone is not free.
inline bool bindable(std::uint16_t port) {
  const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v4 < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool free = ::bind(v4, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(v4);
  if (!free) return false;
  const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v6 < 0) return true;  // no IPv6 here: nothing can hold it by that family
  const int only = 1;
  ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_addr = in6addr_loopback;
  address6.sin6_port = htons(port);
  free = ::bind(v6, reinterpret_cast<sockaddr*>(&address6), sizeof address6) == 0 || errno == EADDRNOTAVAIL;
  ::close(v6);
  return free;
}

// Holds the port's claim for this process; -1 when another process holds it.
inline int claim(std::uint16_t port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract (a leading NUL): no file, and let go when the process ends, however it ends.
  const int length = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "td-test-port-%u", port);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port the kernel picks, the old way: for a machine where every port of the lower range is
// taken.
inline std::uint16_t kernel_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t len = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace free_port_detail

inline std::uint16_t free_port() {
  // Below Linux's default range for the kernel's own picks (32768-60999) and above the ports
  // services and this program use by name.
  constexpr std::uint16_t kLowest = 20000, kHighest = 32767;
  constexpr std::size_t kHeld = 256;
  static std::mutex mutex;
  static std::deque<int> held;
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> pick(kLowest, kHighest);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    const int claimed = free_port_detail::claim(port);
    if (claimed < 0) continue;
    if (!free_port_detail::bindable(port)) {
      ::close(claimed);
      continue;
    }
    held.push_back(claimed);
    if (held.size() > kHeld) {
      ::close(held.front());
      held.pop_front();
    }
    return port;
  }
  return free_port_detail::kernel_port();
}

}  // namespace td::testing_support
