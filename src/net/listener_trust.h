#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "net/socket_owner.h"

// Whom a connection of ours to a loopback port reached. Any account of this computer may listen
// on a loopback port (the workspace machine shares the host's network), so what we send there,
// and what we relay back from there to a page, is judged on the very connection, after it is
// made and before a byte leaves: the kernel's record of the socket at its other end.

namespace td::net {

// Who may hold the listening end.
enum class ListenerOwners {
  // A process inside the workspace machine (the editor extension's client).
  workspace,
  // The desktop user's own account too (the reverse proxy's port hosts).
  user_or_workspace,
};

struct ListenerVerdict {
  bool trusted = false;
  std::string holder;  // who holds a refused socket and why it is refused, for the log
  std::string who;     // who holds it ("pid 12 (name), uid 1000", or "uid 1000"): told once each
};

// The verdict on one socket, given the processes a scan found holding it (socket_holders): the
// desktop user's (when `who` allows it: the socket's uid is this process's real uid); else
// trusted when one holder is inside the machine whose leader this is (a pid or mount namespace
// of the leader's that this process does not share) and every other has let the socket go since;
// where none can be read (another user's processes), by the control group the socket was made in.
ListenerVerdict judge_socket(const SocketOwner& socket, ListenerOwners who, std::optional<pid_t> leader,
                             const std::vector<pid_t>& holders);

// How a ListenerTrust tells what it refused; each may be empty.
struct ListenerTrustLog {
  // Once for each (port, holder), whatever the reason.
  std::function<void(std::uint16_t port, const std::string& holder)> refused;
  // Once for each port whose listeners cannot be listed.
  std::function<void(std::uint16_t port, const std::string& error)> unlisted;
  // Every time the socket at the other end of a connection cannot be asked for.
  std::function<void(std::uint16_t port, const std::string& error)> unreadable;
};

// Verdicts remembered by socket (a new socket or a new machine is judged afresh), and refusals
// told once for each holder: a refused listener's every accepted connection is a socket of its
// own, which would name the same holder once per request. Safe to share between threads.
class ListenerTrust {
 public:
  ListenerTrust(ListenerOwners who, ListenerTrustLog log);

  // The socket at the other end of a connection we made, `listener` its address and `ours` our
  // end's: nothing when it may be sent to, else why not (the holder is in `holder` when known).
  // A connection not accepted yet has no holder: it waits in the queue of a listener on the port
  // that is there now, so every listener there must be trusted.
  std::optional<std::string> connection_distrust(const boost::asio::ip::tcp::endpoint& listener,
                                                 const boost::asio::ip::tcp::endpoint& ours,
                                                 std::optional<pid_t> leader, std::string* holder = nullptr);

  // None when nothing listens on the port; else whether every listener there is trusted.
  std::optional<bool> listeners_trusted(std::uint16_t port, std::optional<pid_t> leader);

  // The remembered verdict on one socket of the port, else a fresh one.
  ListenerVerdict socket_verdict(std::uint16_t port, const SocketOwner& socket, std::optional<pid_t> leader);

  // Forgets every verdict and what was told (tests).
  void reset();

 private:
  ListenerOwners who_;
  ListenerTrustLog log_;
  std::mutex mutex_;
  std::map<std::tuple<std::uint16_t, std::uint64_t, pid_t>, ListenerVerdict> verdicts_;
  std::set<std::pair<std::uint16_t, std::string>> told_;
  std::set<std::uint16_t> unlisted_told_;
};

}  // namespace td::net
