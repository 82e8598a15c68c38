#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace td::base {

// Owns one file descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A blocking IPv4 TCP listener with SO_REUSEADDR (a port whose old connections linger in
// TIME_WAIT binds at once; a port another socket listens on does not), close-on-exec, backlog
// 128. `address` is "a.b.c.d:port" (or "[v6]:port", which then fails at the bind step since the
// socket is IPv4). Errors are one line: "parse: ...", "socket: ...", "reuse: ...",
// "bind <address>: ...", "listen: ...". Logs nothing.
std::expected<UniqueFd, std::string> reuse_bind_tcp_sync(std::string_view address);

// The same on 127.0.0.1 at `port` (0: a port the system chooses).
std::expected<UniqueFd, std::string> reuse_bind_tcp_sync(uint16_t port);

// The port a bound socket ended up on.
std::expected<uint16_t, std::string> local_port(int fd);

}  // namespace td::base
