#include "core/workspace/exec/code_server_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace td::workspace {
namespace {

using namespace std::chrono_literals;

// A loopback listener on a free port that answers each connection with `reply` (nothing: it
// accepts and keeps silent until closed).
class Listener {
 public:
  explicit Listener(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[4096];
        [[maybe_unused]] auto n = ::recv(c, buf, sizeof buf, 0);
        if (!reply_.empty()) [[maybe_unused]] auto w = ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        if (reply_.empty()) {
          while (!stop_) std::this_thread::sleep_for(5ms);
        }
        ::close(c);
      }
    });
  }
  ~Listener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::string reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound, never listened: refused
  return ntohs(addr.sin_port);
}

TEST(CodeServerProbe, AnyHttpAnswerCounts) {
  Listener ok("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  EXPECT_TRUE(code_server_http_alive_on(ok.port()));
  Listener unavailable("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(code_server_http_alive_on(unavailable.port()));
}

TEST(CodeServerProbe, RefusedSilentOrNotHttpIsNotAlive) {
  EXPECT_FALSE(code_server_http_alive_on(closed_port()));
  Listener silent("");
  EXPECT_FALSE(code_server_http_alive_on(silent.port(), 200ms));
  Listener garbage("SSH-2.0-OpenSSH\r\n");
  EXPECT_FALSE(code_server_http_alive_on(garbage.port()));
}

TEST(CodeServerProbe, LoopbackPortAccepts) {
  Listener open("");
  EXPECT_TRUE(loopback_port_accepts(open.port(), 2s));
  EXPECT_FALSE(loopback_port_accepts(closed_port(), 2s));
}

}  // namespace
}  // namespace td::workspace
