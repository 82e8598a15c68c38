#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace td::base {

// A blocking IPv4 TCP listener with SO_REUSEADDR (a port whose old connections linger in
// TIME_WAIT binds at once; a port another socket listens on does not), close-on-exec, backlog
// 128. `address` is "a.b.c.d:port" (or "[v6]:port", which then fails at the bind step since the
// socket is IPv4). Errors are one line: "parse: ...", "socket: ...", "reuse: ...",
// "bind <address>: ...", "listen: ...". Logs nothing.
std::expected<UniqueFd, std::string> reuse_bind_tcp_sync(std::string_view address);

// The same on 127.0.0.1 at `port` (0: a port the system chooses).
std::expected<UniqueFd, std::string> reuse_bind_tcp_sync(uint16_t port);

// A bind that failed: the system's error number and the one-line text ("bind [::1]:7380: Address
// already in use").
struct BindError {
  int code = 0;
  std::string text;
};

// A non-blocking TCP listener on [::1]:<port> alone (IPV6_V6ONLY), SO_REUSEADDR, close-on-exec,
// backlog 128. An empty descriptor, and no error, where this computer has no IPv6 loopback (IPv6
// switched off, or no ::1 on lo): no account can bind [::1] there either. Texts "socket create:
// ...", "setsockopt: ...", "bind [::1]:<port>: ...", "listen: ...".
std::expected<UniqueFd, BindError> reuse_bind_v6_loopback(uint16_t port);

// Both loopback families of one port: 127.0.0.1 as reuse_bind_tcp_sync binds it, then [::1] at the
// same number (port 0: the number the system picked for 127.0.0.1). Either failing fails both,
// with its text. What a port must pass before it is chosen: a page that names it "localhost"
// reaches [::1] first, so a port whose [::1] is another account's is not free.
struct LoopbackPair {
  UniqueFd v4;
  UniqueFd v6;  // empty where this computer has no IPv6 loopback
  uint16_t port = 0;
};
std::expected<LoopbackPair, std::string> reuse_bind_loopback_sync(uint16_t port);

// The port a bound socket ended up on.
std::expected<uint16_t, std::string> local_port(int fd);

}  // namespace td::base
