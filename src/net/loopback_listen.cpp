#include "net/loopback_listen.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/reuse_bind.h"
#include "base/reuse_bind_async.h"
#include "base/unique_fd.h"
#include "net/cloexec_socket.h"
#include "net/peer_access.h"
#include "net/socket_owner.h"
#include "net/url_parts.h"

namespace td::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string account_name(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  // getpwuid_r returns 0 with `found` null when the uid has no entry, so both are checked, and uid
  // 1234 without an account becomes "uid 1234". pw_name points into `buffer`, so it is formatted
  // before the buffer goes.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name) {
    return fmt::format("uid {} ({})", uid, found->pw_name);
  }
  return fmt::format("uid {}", uid);
}

std::string process_name(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name.empty() ? "?" : name;
}

// What this process holds now, by port: how many records of each family.
struct HeldPorts {
  std::mutex mutex;
  // A port stays in a map only while its count is above zero, so contains() is enough to tell
  // whether it is held.
  std::map<std::uint16_t, int> v4;
  std::map<std::uint16_t, int> v6;
  // Ports whose [::1] could not be bound because this computer has no IPv6 loopback.
  std::map<std::uint16_t, int> v6_absent;
};

HeldPorts& held_ports() {
  // Never destroyed: a record may go with a listener that outlives the process's statics.
  static HeldPorts& value = *new HeldPorts();
  return value;
}

// The [::1] half: a socket of that family only, or none where the computer has no IPv6 loopback
// (IPv6 switched off, or no address on lo), which no account can then bind either.
std::expected<std::optional<tcp::acceptor>, std::pair<int, std::string>> bind_v6(
    const asio::any_io_executor& executor, std::uint16_t port) {
  auto fd = base::reuse_bind_v6_loopback(port);
  if (!fd) return std::unexpected(std::pair(fd.error().code, std::move(fd.error().text)));
  if (!*fd) return std::optional<tcp::acceptor>();
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(tcp::v6(), fd->get(), ec);
  // Until assign succeeds `fd` still owns the descriptor and closes it on this return; after
  // success it must let go, or the descriptor would be closed twice.
  if (ec) return std::unexpected(std::pair(ec.value(), "from_std: " + ec.message()));
  (void)fd->release();
  return std::optional<tcp::acceptor>(std::move(acceptor));
}

// Port 0 stands for a port not yet picked, so there are no holders to look up.
LoopbackBindFailure failure(std::string error, std::uint16_t port) {
  return LoopbackBindFailure{std::move(error), port ? loopback_port_holders(port) : std::vector<PortHolder>{}};
}

}  // namespace

std::string describe(const PortHolder& holder) {
  if (holder.process.empty()) return holder.account;
  return fmt::format("{}, {}", holder.account, holder.process);
}

// False also when no holder could be found, so it does not prove that the port is the user's own.
bool LoopbackBindFailure::foreign() const {
  for (const PortHolder& holder : holders) {
    if (!holder.own) return true;
  }
  return false;
}

// The error "in use" with two holders reads "in use (held by uid 0 (root), pid 12 (sshd); uid
// 1000)".
std::string LoopbackBindFailure::text() const {
  if (holders.empty()) return error;
  std::string named;
  for (const PortHolder& holder : holders) {
    if (!named.empty()) named += "; ";
    named += describe(holder);
  }
  return fmt::format("{} (held by {})", error, named);
}

HeldLoopbackPort::HeldLoopbackPort(std::uint16_t port, bool v6) : port_(port), v6_(v6) {
  HeldPorts& held = held_ports();
  std::lock_guard lock(held.mutex);
  ++held.v4[port];
  // Each record counts [::1] either as held or as absent; v6_ keeps which, so that the destructor
  // lowers the same map.
  ++(v6 ? held.v6 : held.v6_absent)[port];
}

HeldLoopbackPort::~HeldLoopbackPort() {
  HeldPorts& held = held_ports();
  std::lock_guard lock(held.mutex);
  const auto drop = [this](std::map<std::uint16_t, int>& counts) {
    // With two records of port 8080, the first to go leaves a count of 1 and the second erases the
    // entry.
    if (auto it = counts.find(port_); it != counts.end() && --it->second <= 0) counts.erase(it);
  };
  drop(held.v4);
  drop(v6_ ? held.v6 : held.v6_absent);
}

PortHolder port_holder(const SocketOwner& socket) {
  PortHolder holder;
  holder.uid = socket.uid;
  holder.account = account_name(socket.uid);
  holder.own = socket.uid == ::getuid();
  if (socket.inode != 0) {
    // The process stays empty when the scan finds none, and describe() then gives the account
    // alone. Of several holders only the first is named.
    if (auto pids = socket_holders(socket.inode); !pids.empty()) {
      holder.process = fmt::format("pid {} ({})", pids.front(), process_name(pids.front()));
    }
  }
  return holder;
}

std::vector<PortHolder> loopback_port_holders(std::uint16_t port) {
  std::vector<PortHolder> out;
  auto listeners = find_loopback_listeners(port);
  // A failed listing looks the same to the caller as a port without listeners.
  if (!listeners) return out;
  for (const SocketOwner& socket : *listeners) out.push_back(port_holder(socket));
  return out;
}

namespace {

// Both halves bound, not yet recorded as held.
std::expected<LoopbackAcceptors, LoopbackBindFailure> bind_both(const asio::any_io_executor& executor,
                                                                std::uint16_t port) {
  // A port the system picks is free on 127.0.0.1 only; another account may hold its [::1] half,
  // so a few picks are tried before giving up.
  const int tries = port == 0 ? 16 : 1;
  std::string last;
  for (int attempt = 0; attempt < tries; ++attempt) {
    auto v4 = base::reuse_bind_tcp(executor, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (!v4) return std::unexpected(failure(v4.error(), port));
    boost::system::error_code ec;
    const std::uint16_t bound = v4->local_endpoint(ec).port();
    if (ec) return std::unexpected(failure("local address: " + ec.message(), port));
    auto v6 = bind_v6(executor, bound);
    if (!v6) {
      last = v6.error().second;
      // Only a port the system picked is tried again, and only when its [::1] half is taken; `v4`
      // closes as this pass ends and the next one gets a new pick. A fixed port fails at once.
      if (port == 0 && v6.error().first == EADDRINUSE) continue;
      // Closed before the holders are asked, so that only the other listeners are named.
      v4->close(ec);
      return std::unexpected(failure(std::move(last), bound));
    }
    return LoopbackAcceptors{std::move(*v4), std::move(*v6), bound, nullptr};
  }
  // Reached when all 16 picks lost their [::1] half: no single port is at fault, so no holders are
  // named.
  return std::unexpected(LoopbackBindFailure{std::move(last), {}});
}

}  // namespace

std::expected<LoopbackAcceptors, LoopbackBindFailure> bind_loopback(const asio::any_io_executor& executor,
                                                                   std::uint16_t port) {
  auto bound = bind_both(executor, port);
  // Uses the bound port, since the one asked for may be 0. The record is shared, so the port
  // counts as held until the last copy of the pointer goes.
  if (bound) bound->held = std::make_shared<HeldLoopbackPort>(bound->port, bound->v6.has_value());
  return bound;
}

// The sockets close on return, so the answer holds for that moment only: another process may take
// the port before it is bound for use.
std::expected<std::uint16_t, LoopbackBindFailure> loopback_port_free(std::uint16_t port) {
  // Declared before `bound` so that it is destroyed after the acceptors, which refer to it.
  asio::io_context context;
  auto bound = bind_both(context.get_executor(), port);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return bound->port;
}

std::expected<std::uint16_t, std::string> loopback_port_trial(std::uint16_t port) {
  auto free = loopback_port_free(port);
  if (!free) return std::unexpected(free.error().text());
  return *free;
}

asio::awaitable<std::expected<tcp::socket, boost::system::error_code>> accept_either(LoopbackAcceptors& acceptors,
                                                                                   asio::any_io_executor executor) {
  using namespace asio::experimental::awaitable_operators;
  if (!acceptors.v6) co_return co_await accept_cloexec(acceptors.v4, std::move(executor));
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  // The first wait to finish cancels the other. Both wait for readiness instead of accepting, so
  // the cancelled side cannot have taken a connection that would then be lost. With as_tuple an
  // error is an ordinary result, so a failed wait ends the pair too.
  auto ready = co_await (acceptors.v4.async_wait(tcp::acceptor::wait_read, use_tuple) ||
                         acceptors.v6->async_wait(tcp::acceptor::wait_read, use_tuple));
  tcp::acceptor& woken = ready.index() == 0 ? acceptors.v4 : *acceptors.v6;
  const boost::system::error_code ec =
      ready.index() == 0 ? std::get<0>(std::get<0>(ready)) : std::get<0>(std::get<1>(ready));
  if (ec) co_return std::unexpected(ec);
  co_return co_await accept_cloexec(woken, std::move(executor));
}

bool own_loopback_name(std::string_view host, std::uint16_t port) {
  HeldPorts& held = held_ports();
  std::lock_guard lock(held.mutex);
  const bool v4 = held.v4.contains(port);
  if (host == "127.0.0.1") return v4;
  if (host == "[::1]" || host == "::1") return held.v6.contains(port);
  if (host == "localhost") return v4 && (held.v6.contains(port) || held.v6_absent.contains(port));
  return false;
}

bool own_loopback_url(std::string_view url) {
  const auto parts = parse_url(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return false;
  return own_loopback_name(parts->host, parts->port);
}

}  // namespace td::net
