#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "base/clock.h"
#include "core/proxy/response/proxy_response.h"

// Where the proxy's relays go, and the connections they go over. Two kinds of upstream: a loopback
// port of this computer, which any account may hold, so its listener is judged on the connected
// socket before a byte is sent (relay_owner.h); and the editor's own socket, a Unix socket of
// code-server's in a folder only this account and the workspace may open, whose server is judged
// by the kernel's credentials of the connection's other end. A judged connection that the upstream
// keeps alive is kept idle for the next request of the same thread, so the judging is paid once
// per connection, not once per request.

namespace td::proxy {

struct Upstream {
  enum class Kind { port, editor_socket };
  Kind kind = Kind::port;
  std::uint16_t port = 0;        // Kind::port: 127.0.0.1:<port>
  std::filesystem::path socket;  // Kind::editor_socket
  // The workspace machine's leader, for judging who holds a port's listener or serves the editor's
  // socket; empty: the process-wide one (net::workspace_leader).
  std::function<std::optional<pid_t>()> leader;

  static Upstream of_port(std::uint16_t port, std::function<std::optional<pid_t>()> leader = {}) {
    return {Kind::port, port, {}, std::move(leader)};
  }
  static Upstream of_editor(std::filesystem::path socket, std::function<std::optional<pid_t>()> leader = {}) {
    return {Kind::editor_socket, 0, std::move(socket), std::move(leader)};
  }

  // The Host the upstream hears, and the origin its WebSocket handshakes name: a port hears its
  // own address ("127.0.0.1:<port>", as a page the proxy serves under another name would have
  // reached it); the editor hears the client's own, since it is the editor the client asked for.
  std::optional<std::string> own_address() const;
  // For log lines and errors: "port 3000", "the editor's socket".
  std::string shown() const;
};

using UpstreamSocket = boost::asio::generic::stream_protocol::socket;

// Why no connection: the text of a failure to connect, or the answer a refused upstream gets
// instead of the relay (the refusal page).
using UpstreamRefusal = std::variant<std::string, ProxyResponse>;

// A fresh connection to the upstream on `executor`, judged before it is returned: a port's
// listener must be the desktop user's or the workspace's, the editor socket's server a process of
// the desktop user's or of the workspace machine. Closed on exec.
boost::asio::awaitable<std::expected<UpstreamSocket, UpstreamRefusal>> connect_upstream(
    const Upstream& upstream, boost::asio::any_io_executor executor);

// A judged connection the upstream said it keeps open, waiting for the next request. Each
// connection stays with the I/O context it was made on (its reactor), and only a request served on
// that context takes it again: a socket of another thread's reactor would cost a thread switch on
// every read. At most kIdlePerUpstream per upstream and context; one idle longer than kIdleKeep is
// closed, before the upstream (code-server and most servers close idle connections after about
// 5 s) does it under a request.
inline constexpr std::size_t kIdlePerUpstream = 64;
inline constexpr std::chrono::milliseconds kIdleKeep{4000};

// An idle connection to the upstream on this executor's context that is still open and has sent
// nothing since (a closed one, or one with unasked bytes, is dropped), else none. How long each
// has been idle is read on `clock`, the one it was kept on.
std::optional<UpstreamSocket> take_idle(const Upstream& upstream, const boost::asio::any_io_executor& executor,
                                        const base::Clock& clock);

// Hands a connection back after a complete exchange the upstream did not close.
void keep_idle(const Upstream& upstream, UpstreamSocket socket, const base::Clock& clock);

// Closes every idle connection (a restarted upstream, tests).
void drop_idle_connections();

}  // namespace td::proxy
