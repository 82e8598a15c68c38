#include "proxy/ports/upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/tasks.h"
#include "net/peer_access.h"
#include "proxy/ports/relay_owner.h"

namespace td::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// A non-blocking connect begun at once: on loopback it is mostly made by the time connect returns,
// so the first write rarely waits.
std::expected<UpstreamSocket, boost::system::error_code> begin_connect(const asio::any_io_executor& executor,
                                                                       const Upstream& upstream, bool& pending) {
  const bool unix_socket = upstream.kind == Upstream::Kind::editor_socket;
  const int family = unix_socket ? AF_UNIX : AF_INET;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  sockaddr_storage to{};
  socklen_t size = 0;
  if (unix_socket) {
    auto* address = reinterpret_cast<sockaddr_un*>(&to);
    address->sun_family = AF_UNIX;
    const std::string& path = upstream.socket.native();
    if (path.empty() || path.size() >= sizeof address->sun_path) {
      ::close(fd);
      return std::unexpected(boost::system::error_code(ENAMETOOLONG, boost::system::system_category()));
    }
    std::memcpy(address->sun_path, path.data(), path.size());
    size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&to);
    address->sin_family = AF_INET;
    address->sin_port = htons(upstream.port);
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof(sockaddr_in);
  }
  pending = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), size) != 0) {
    // Interrupted, the connection goes on being made as if it had not been.
    if (errno != EINPROGRESS && errno != EINTR && errno != EAGAIN) {
      const auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    pending = true;
  }
  UpstreamSocket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::generic::stream_protocol(family, unix_socket ? 0 : IPPROTO_TCP), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  return socket;
}

asio::awaitable<boost::system::error_code> await_connected(UpstreamSocket& socket) {
  auto [wait_ec] = co_await socket.async_wait(UpstreamSocket::wait_write, use_tuple);
  if (wait_ec) co_return wait_ec;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) co_return last_error();
  co_return boost::system::error_code(error, boost::system::system_category());
}

std::optional<tcp::endpoint> endpoint_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* four = reinterpret_cast<const sockaddr_in*>(&address);
    return tcp::endpoint(asio::ip::address_v4(ntohl(four->sin_addr.s_addr)), ntohs(four->sin_port));
  }
  return std::nullopt;
}

// The connection's two ends as TCP endpoints, for the owner check of a port's listener.
std::optional<std::pair<tcp::endpoint, tcp::endpoint>> tcp_ends(int fd) {
  sockaddr_storage peer{};
  sockaddr_storage local{};
  socklen_t peer_size = sizeof peer;
  socklen_t local_size = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
    return std::nullopt;
  }
  auto p = endpoint_of(peer);
  auto l = endpoint_of(local);
  if (!p || !l) return std::nullopt;
  return std::pair(*p, *l);
}

std::optional<pid_t> workspace_leader() {
  const auto finder = net::workspace_leader().get();
  return finder->find ? finder->find() : std::nullopt;
}

// Who serves the editor's socket, from the kernel's credentials of the connection's other end: a
// process of the desktop user's, or one inside the workspace machine. The folder's modes keep
// other accounts from binding there, but the workspace's root could point the path anywhere on
// this computer; what answers is judged, not where it lives. Refusals are logged once per server.
std::optional<std::string> editor_server_distrust(int fd, const std::function<std::optional<pid_t>()>& find_leader) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return fmt::format("the editor's socket cannot tell who serves it ({})", std::strerror(errno));
  }
  if (credentials.uid == ::getuid()) return std::nullopt;
  const auto leader = find_leader ? find_leader() : workspace_leader();
  if (leader && net::process_inside_machine(credentials.pid, *leader)) return std::nullopt;
  std::string why = fmt::format("the editor's socket is served by pid {}, uid {}, {}", credentials.pid,
                                credentials.uid,
                                leader ? "outside the workspace machine" : "and the workspace machine is not running");
  // The editor's server is told once per process, under one lock.
  static std::mutex mutex;
  // The editor's server is told once per process, by pid and uid.
  static std::set<std::pair<pid_t, uid_t>> told;  // one line per server, not per connection
  bool tell = false;
  {
    std::lock_guard lock(mutex);
    if (told.size() >= 256) told.clear();
    tell = told.insert({credentials.pid, credentials.uid}).second;
  }
  if (tell) base::log("[editor] {}: not relayed", why);
  return why;
}

// Idle connections by (reactor, upstream key).
struct IdleEntry {
  UpstreamSocket socket;
  base::TimePoint since;
};
using IdleKey = std::tuple<const void*, int, std::uint16_t, std::string>;

struct IdleTable {
  std::mutex mutex;
  std::map<IdleKey, std::deque<IdleEntry>> entries;
};

IdleTable& idle_table() {
  // The process has one pool of idle upstream sockets; never freed, its reactors live as long.
  static auto* table = new IdleTable();  // its sockets belong to reactors that live as long
  return *table;
}

IdleKey key_of(const Upstream& upstream, const asio::any_io_executor& executor) {
  const void* context = &asio::query(executor, asio::execution::context);
  return {context, static_cast<int>(upstream.kind), upstream.port, upstream.socket.native()};
}

// Still open, and quiet: a peer that closed reads as the end of the stream, and one that sent
// something unasked (an error answer, a stray byte) is no clean connection to send on.
bool still_quiet(const UpstreamSocket& socket) {
  char byte = 0;
  const ssize_t n = ::recv(const_cast<UpstreamSocket&>(socket).native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::optional<std::string> Upstream::own_address() const {
  if (kind == Kind::port) return fmt::format("127.0.0.1:{}", port);
  return std::nullopt;
}

std::string Upstream::shown() const {
  if (kind == Kind::port) return fmt::format("port {}", port);
  return "the editor's socket";
}

asio::awaitable<std::expected<UpstreamSocket, UpstreamRefusal>> connect_upstream(const Upstream& upstream,
                                                                                  asio::any_io_executor executor) {
  bool pending = false;
  auto begun = begin_connect(executor, upstream, pending);
  if (!begun) co_return std::unexpected(UpstreamRefusal(begun.error().message()));
  UpstreamSocket socket = std::move(*begun);
  if (pending) {
    if (auto ec = co_await await_connected(socket)) co_return std::unexpected(UpstreamRefusal(ec.message()));
  }
  if (upstream.kind == Upstream::Kind::editor_socket) {
    // The desktop user's own server is told by one question to the kernel; the workspace's reads
    // its control group, which is quick too, but off this thread all the same.
    const int fd = socket.native_handle();
    auto distrust = co_await base::post_blocking(
        "editor-socket-owner", [fd, leader = upstream.leader] { return editor_server_distrust(fd, leader); });
    if (distrust) co_return std::unexpected(UpstreamRefusal(std::move(*distrust)));
    co_return std::move(socket);
  }
  const auto ends = tcp_ends(socket.native_handle());
  if (!ends) co_return std::unexpected(UpstreamRefusal(not_relayed_page(upstream.port)));
  if (auto refusal = co_await refuse_unless_relayable(ends->first, ends->second, upstream.port, upstream.leader)) {
    co_return std::unexpected(UpstreamRefusal(std::move(*refusal)));
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

std::optional<UpstreamSocket> take_idle(const Upstream& upstream, const asio::any_io_executor& executor,
                                        const base::Clock& clock) {
  IdleTable& table = idle_table();
  const IdleKey key = key_of(upstream, executor);
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(key);
  if (it == table.entries.end()) return std::nullopt;
  const auto now = clock.now();
  auto& waiting = it->second;
  while (!waiting.empty()) {
    IdleEntry entry = std::move(waiting.back());
    waiting.pop_back();
    if (now - entry.since < kIdleKeep && still_quiet(entry.socket)) return std::move(entry.socket);
    boost::system::error_code ignored;
    entry.socket.close(ignored);
  }
  table.entries.erase(it);
  return std::nullopt;
}

void keep_idle(const Upstream& upstream, UpstreamSocket socket, const base::Clock& clock) {
  IdleTable& table = idle_table();
  const IdleKey key = key_of(upstream, socket.get_executor());
  const auto now = clock.now();
  std::lock_guard lock(table.mutex);
  auto& waiting = table.entries[key];
  // The oldest go first: they are the likeliest to be closed by the upstream next.
  while (!waiting.empty() && (waiting.size() >= kIdlePerUpstream || now - waiting.front().since >= kIdleKeep)) {
    boost::system::error_code ignored;
    waiting.front().socket.close(ignored);
    waiting.pop_front();
  }
  waiting.push_back(IdleEntry{std::move(socket), now});
}

void drop_idle_connections() {
  IdleTable& table = idle_table();
  std::lock_guard lock(table.mutex);
  for (auto& [key, waiting] : table.entries) {
    for (auto& entry : waiting) {
      boost::system::error_code ignored;
      entry.socket.close(ignored);
    }
  }
  table.entries.clear();
}

}  // namespace td::proxy
