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

// The port a bound socket ended up on.
std::expected<uint16_t, std::string> local_port(int fd);

}  // namespace td::base
