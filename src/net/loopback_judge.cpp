/*
 * Decides whether the far end of a loopback connection may be believed, from the kernel's record
 * of the socket there. loopback_distrust accepts the desktop user's account or the workspace
 * machine, through one shared ListenerTrust; own_listener_distrust accepts only sockets this
 * process holds. Both block, so the coroutine versions copy the connection's ends out of the
 * socket and judge them on the blocking pool. Refused holders are remembered, which keeps repeated
 * probes from filling the log.
 */
#include "net/loopback_judge.h"

#include <unistd.h>

#include <set>
#include <tuple>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/log.h"
#include "base/tasks.h"
#include "net/listener_trust.h"
#include "net/loopback_listen.h"
#include "net/peer_access.h"
#include "net/socket_owner.h"

namespace td::net {
namespace {

namespace asio = boost::asio;

ListenerTrust& trust() {
  // Never destroyed: probes run on pool threads that may outlive the process's statics.
  static auto& value = *new ListenerTrust(
      ListenerOwners::user_or_workspace,
      {.refused =
           [](std::uint16_t port, const std::string& holder) {
             base::log("[loopback] Port {} is held by {}: nothing is sent there and no answer from there is believed",
                       port, holder);
           },
       .unlisted =
           [](std::uint16_t port, const std::string& error) {
             base::log("[loopback] Cannot tell who listens on port {} ({}): no answer from there is believed", port,
                       error);
           },
       .unreadable =
           [](std::uint16_t port, const std::string& error) {
             base::log("[loopback] Cannot tell who holds the connection to port {} ({}): no answer from there is "
                       "believed",
                       port, error);
           }});
  return value;
}

// With no finder set the answer is none, as when no machine runs; then only sockets of the user's
// own uid are trusted.
std::optional<pid_t> leader() {
  const auto finder = workspace_leader().get();
  return finder->find ? finder->find() : std::nullopt;
}

}  // namespace

std::optional<std::string> loopback_distrust(const ConnectionEnds& ends) {
  boost::system::error_code bad_peer;
  boost::system::error_code bad_local;
  const auto peer = asio::ip::make_address(ends.peer_ip, bad_peer);
  const auto local = asio::ip::make_address(ends.local_ip, bad_local);
  if (bad_peer || bad_local) return std::string("the connection's other end cannot be told");
  // The usual case, the desktop user's own listener, takes one question to the kernel.
  const asio::ip::tcp::endpoint listener(peer, ends.peer_port);
  const asio::ip::tcp::endpoint ours(local, ends.local_port);
  // A lookup that fails or finds no socket is not refused here: it falls through to
  // connection_distrust, which asks again and words the refusal.
  if (auto owner = find_socket_owner(listener, ours); owner && *owner && (*owner)->uid == ::getuid()) {
    return std::nullopt;
  }
  return trust().connection_distrust(listener, ours, leader());
}

std::optional<std::string> distrusted_listener(std::uint16_t port) {
  auto listeners = find_loopback_listeners(port);
  // An unreadable list has no holder to name, so it gives none as well; whether a connection is
  // believed is for loopback_distrust to say.
  if (!listeners) return std::nullopt;
  const std::optional<pid_t> machine = leader();
  for (const SocketOwner& socket : *listeners) {
    if (socket.uid == ::getuid()) continue;
    ListenerVerdict verdict = trust().socket_verdict(port, socket, machine);
    // In a refused verdict `who` is the bare holder, while `holder` adds the reason, such as
    // "outside the workspace machine".
    if (!verdict.trusted) return verdict.who.empty() ? describe(port_holder(socket)) : verdict.who;
  }
  return std::nullopt;
}

std::optional<ConnectionEnds> connection_ends(const asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  // Fails when the socket is no longer connected; the coroutines below count that as a refusal.
  if (ec) return std::nullopt;
  const auto local = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return ConnectionEnds{peer.address().to_string(), peer.port(), local.address().to_string(), local.port()};
}

namespace {

// A plain function makes the awaitable: g++ 12 destroys a lambda temporary inside a co_await
// expression twice.
asio::awaitable<std::optional<std::string>> judged_on_pool(ConnectionEnds ends) {
  // The task owns its copy of the ends, so it depends on no caller's variable while it waits for a
  // pool thread.
  return base::post_blocking("loopback-judge", [ends = std::move(ends)] { return loopback_distrust(ends); });
}

}  // namespace

asio::awaitable<std::optional<std::string>> loopback_socket_distrust(const asio::ip::tcp::socket& socket) {
  // The socket is read here, before the coroutine suspends; after that only the copied ends are
  // used.
  auto ends = connection_ends(socket);
  if (!ends) co_return std::string("the connection's other end cannot be told");
  co_return co_await judged_on_pool(std::move(*ends));
}

// An accepted socket has an inode to look for among this process's own. A connection still queued
// has inode 0, so the port's listeners are judged in its place. The uid would not do: another
// program of the same user must be refused too.
std::optional<std::string> own_listener_distrust(const ConnectionEnds& ends, std::string* holder) {
  auto found = find_peer_socket(ends);
  if (!found) return "the connection's other end cannot be told: " + found.error();
  if (!*found) return std::string("no socket holds the connection's other end");
  const SocketOwner& socket = **found;
  const pid_t self = ::getpid();
  if (socket.inode != 0) {
    if (holds_socket(self, socket.inode)) return std::nullopt;
    if (holder) *holder = describe(port_holder(socket));
    return std::string("the port's listener is not this program's");
  }
  // Waiting in a listen queue: every listener there now must be one of ours.
  auto listeners = find_loopback_listeners(ends.peer_port);
  if (!listeners) return "the port's listeners cannot be listed: " + listeners.error();
  // An empty list needs its own refusal, because the loop below would find nothing foreign in it
  // and pass.
  if (listeners->empty()) return std::string("nothing listens on the port");
  for (const SocketOwner& listener : *listeners) {
    // A listener without an inode cannot be matched to a socket of ours, so it counts as someone
    // else's.
    if (listener.inode != 0 && holds_socket(self, listener.inode)) continue;
    if (holder) *holder = describe(port_holder(listener));
    return std::string("the port's listener is not this program's");
  }
  return std::nullopt;
}

namespace {

struct OwnVerdict {
  bool own = false;
  std::string holder;
};

// What was told of refused holders of our own ports, by (tag, port, holder).
using ToldHolders = base::Guarded<std::set<std::tuple<std::string, std::uint16_t, std::string>>>;

ToldHolders& told_holders() {
  // Refused holders of our ports are told once per process; never freed.
  static auto& value = *new ToldHolders();
  return value;
}

asio::awaitable<OwnVerdict> own_on_pool(ConnectionEnds ends) {
  return base::post_blocking("own-listener-judge", [ends = std::move(ends)] {
    OwnVerdict verdict;
    const auto distrust = own_listener_distrust(ends, &verdict.holder);
    verdict.own = !distrust;
    // Where no holder is known the reason stands in for it, so that the log line and the key of
    // told_holders() are not blank: "nothing listens on the port", for example.
    if (distrust && verdict.holder.empty()) verdict.holder = *distrust;
    return verdict;
  });
}

}  // namespace

asio::awaitable<bool> reached_own_listener(const asio::ip::tcp::socket& socket, std::string tag) {
  auto ends = connection_ends(socket);
  if (!ends) co_return false;
  // Taken now because the next line moves `ends` away.
  const std::uint16_t port = ends->peer_port;
  const OwnVerdict verdict = co_await own_on_pool(std::move(*ends));
  if (verdict.own) co_return true;
  bool tell = false;
  {
    ToldHolders& told = told_holders();
    std::lock_guard lock(told.mutex);
    // Bounds the set, which grows with every new pid that holds a port; after it is emptied, a
    // holder told before may be logged once more.
    if (told.value.size() >= 256) told.value.clear();
    tell = told.value.insert({tag, port, verdict.holder}).second;
  }
  if (tell) base::log("{} :{} is answered by {}, not by this program: that is no answer", tag, port, verdict.holder);
  co_return false;
}

void reset_loopback_trust() {
  trust().reset();
  ToldHolders& told = told_holders();
  std::lock_guard lock(told.mutex);
  told.value.clear();
}

}  // namespace td::net
