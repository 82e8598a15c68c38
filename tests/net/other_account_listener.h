#pragma once

// A loopback listener of another account of this computer (uid and gid 65534, "nobody"): a child
// process that leaves root before it makes its socket, so the kernel records the socket as that
// account's. It answers every connection with the given answer once it has read a request head,
// and reports through a pipe how many bytes each connection brought: a client that sent nothing
// shows as 0. Needs root (can_switch_user in loopback_test_support.h).

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>

namespace td::test {

// Where it listens: 127.0.0.1 or ::1, at a port the system picks (0) or the one given; or, with a
// path, on that Unix socket (its folder must let the account make it).
struct ListenAt {
  bool v6 = false;
  std::uint16_t port = 0;
  std::string unix_path;
};

class OtherAccountListener {
 public:
  explicit OtherAccountListener(std::string answer, uid_t uid = 65534, ListenAt at = {}) {
    int ports[2];
    int reports[2];
    if (::pipe2(ports, O_CLOEXEC) != 0) return;
    if (::pipe2(reports, O_CLOEXEC) != 0) {
      ::close(ports[0]);
      ::close(ports[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ports[0]);
      ::close(reports[0]);
      serve(answer, uid, at, ports[1], reports[1]);
      ::_exit(0);
    }
    ::close(ports[1]);
    ::close(reports[1]);
    reports_ = reports[0];
    std::uint16_t port = 0;
    if (pid_ > 0 && read_all(ports[0], &port, sizeof port)) port_ = port;
    ::close(ports[0]);
  }
  ~OtherAccountListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reports_ >= 0) ::close(reports_);
  }
  OtherAccountListener(const OtherAccountListener&) = delete;
  OtherAccountListener& operator=(const OtherAccountListener&) = delete;

  // The port it listens on (1 for a Unix socket), 0 when it could not listen.
  std::uint16_t port() const { return port_; }

  // The byte count of the next connection that ended, waiting for it up to `limit`.
  std::optional<long> next_connection(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.empty() || line.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{reports_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char c = 0;
      if (::read(reports_, &c, 1) != 1) return std::nullopt;
      line.push_back(c);
    }
    return std::stol(line);
  }

 private:
  static bool read_all(int fd, void* into, std::size_t size) {
    auto* at = static_cast<char*>(into);
    while (size > 0) {
      const ssize_t n = ::read(fd, at, size);
      if (n <= 0) return false;
      at += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // In the child: only system calls from here on (the parent's threads are gone in it).
  static void serve(const std::string& answer, uid_t uid, ListenAt at, int port_pipe, int report_pipe) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return;
    const bool local = !at.unix_path.empty();
    const int listener = ::socket(local ? AF_UNIX : at.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t size = 0;
    if (local) {
      auto* named = reinterpret_cast<sockaddr_un*>(&address);
      named->sun_family = AF_UNIX;
      if (at.unix_path.size() >= sizeof named->sun_path) return;
      std::memcpy(named->sun_path, at.unix_path.data(), at.unix_path.size());
      size = sizeof *named;
    } else if (at.v6) {
      auto* six = reinterpret_cast<sockaddr_in6*>(&address);
      six->sin6_family = AF_INET6;
      six->sin6_addr = in6addr_loopback;
      six->sin6_port = htons(at.port);
      size = sizeof *six;
    } else {
      auto* four = reinterpret_cast<sockaddr_in*>(&address);
      four->sin_family = AF_INET;
      four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      four->sin_port = htons(at.port);
      size = sizeof *four;
    }
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    const std::uint16_t port = local   ? 1
                               : at.v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (::write(port_pipe, &port, sizeof port) != sizeof port) return;
    ::close(port_pipe);
    for (;;) {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      // Whatever arrives until the head ends, the client closes, or a second passes in silence;
      // no allocation (a child of a process with threads may find the allocator's lock held).
      char head[16384];
      std::size_t have = 0;
      long total = 0;
      for (;;) {
        pollfd ready{connection, POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) break;
        char* room = head + (have < sizeof head ? have : sizeof head - 1024);
        const ssize_t n = ::read(connection, room, static_cast<std::size_t>(head + sizeof head - room));
        if (n <= 0) break;
        total += n;
        have = static_cast<std::size_t>(room - head) + static_cast<std::size_t>(n);
        if (::memmem(head, have, "\r\n\r\n", 4) != nullptr) {
          [[maybe_unused]] ssize_t sent = ::write(connection, answer.data(), answer.size());
          break;
        }
      }
      ::close(connection);
      char report[24];
      int at = sizeof report;
      report[--at] = '\n';
      do {
        report[--at] = static_cast<char>('0' + total % 10);
        total /= 10;
      } while (total > 0);
      [[maybe_unused]] ssize_t told = ::write(report_pipe, report + at, sizeof report - at);
    }
  }

  pid_t pid_ = -1;
  int reports_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace td::test
