#pragma once

#include <sys/types.h>

#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/slot.h"
#include "net/socket_owner.h"

// Which local users may connect to our loopback servers. Any process on the computer can open a
// loopback connection; the kernel's socket tables tell which user owns the other end.

namespace td::net {

// The uid of the workspace machine's work user (the processes of the workspace share the
// host's network and call our ports without any token). A setting: the workspace code changes it
// when its machine uses another uid. The same uid may belong to anyone on the host, so it is
// trusted only for processes inside the workspace machine.
inline constexpr uid_t kDefaultWorkUserUid = 1001;
uid_t work_user_uid();
void set_work_user_uid(uid_t uid);

// The workspace machine's leader (its first process, as this host numbers it) while the machine
// runs. How the workspace code finds it is installed from entry/services.cpp; without it there is
// none, and the work user is refused.
using MachineLeader = std::function<std::optional<pid_t>()>;
struct WorkspaceLeader {
  MachineLeader find;
};
base::Slot<WorkspaceLeader>& workspace_leader();

struct AccessPolicy {
  // Refuse connections from processes of other users.
  bool check_peer = true;
  // Refuse requests whose Host is not local or whose Origin is not ours.
  bool check_headers = true;
  // Empty: the desktop user (this process's real uid), root and work_user_uid() at the time of
  // the check (the work user only from inside the workspace machine).
  std::vector<uid_t> allowed_uids;
  // The kernel is asked for the connection's one socket; the socket tables are read only when it
  // cannot be asked, or when this names another folder than /proc/net (tests).
  std::filesystem::path proc_net = "/proc/net";
  // Empty: the one workspace_leader() holds.
  MachineLeader workspace_leader;
};

// The uid that owns the other end of a loopback TCP connection, from the "tcp" and "tcp6"
// tables: the row whose local address is our remote end and whose remote address is our local
// end. An error when no such row exists, when the peer's process no longer holds its socket
// (the kernel then shows no owner), or when the tables cannot be read.
std::expected<uid_t, std::string> peer_uid(const boost::asio::ip::tcp::endpoint& local,
                                           const boost::asio::ip::tcp::endpoint& remote,
                                           const std::filesystem::path& proc_net = "/proc/net");

// Every socket listening on `port` at an address that a connection to 127.0.0.1 or ::1 reaches: its
// owner's uid, its inode and (from the kernel's answer) the control group it was made in. The
// kernel is asked (find_loopback_listeners); the "tcp" and "tcp6" tables are read when it cannot
// be, or when `proc_net` names another folder than /proc/net (tests); they tell no control group.
std::expected<std::vector<SocketOwner>, std::string> loopback_listeners(std::uint16_t port,
                                                                       const std::filesystem::path& proc_net = "/proc/net");

// The uid of the connection's peer when the policy allows it, else an error text naming why.
// A peer of the work user (and no other allowed user) must be a process of the workspace
// machine: its socket was made inside the machine's control group tree, the one its leader
// lives in.
std::expected<uid_t, std::string> check_peer(const AccessPolicy& policy,
                                            const boost::asio::ip::tcp::socket& socket);

// The uid is one the policy may trust (for the work user: from inside the workspace machine).
bool uid_allowed(const AccessPolicy& policy, uid_t uid);

// The control group (v2) `cgroup` is the workspace machine's, or one below it: the group of the
// machine whose leader is `leader` (the group its init placed itself in, init.scope, counts as
// the machine's own group's child).
bool in_machine_cgroup(std::uint64_t cgroup, pid_t leader);

// The socket belongs to the workspace machine whose leader this is: it was made in the machine's
// control group tree, or a holder this process may read lives in a pid or mount namespace of the
// leader's that this process does not share.
bool socket_inside_machine(const SocketOwner& socket, pid_t leader);

// The process lives in the workspace machine whose leader this is: its control group is the
// machine's or one below it (read from /proc/<pid>/cgroup, which every account may read), or it is
// in a pid or mount namespace of the leader's that this process does not share.
bool process_inside_machine(pid_t pid, pid_t leader);

}  // namespace td::net
