#include "private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace td::bridge::testing {

namespace {

bool made = false;

// Before main: a namespace taken later would hold only the thread that took it.
[[gnu::constructor]] void take_private_network() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    made = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
}

}  // namespace

bool private_network() { return made; }

}  // namespace td::bridge::testing
