#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

// Which local users may connect to our loopback servers. Any process on the computer can open a
// loopback connection; the kernel's socket tables tell which user owns the other end.

namespace td::net {

// The uid of the workspace machine's work user (the processes of the workspace share the
// host's network and call our ports without any token). A setting: the workspace code changes it
// when its machine uses another uid.
inline constexpr uid_t kDefaultWorkUserUid = 1001;
uid_t work_user_uid();
void set_work_user_uid(uid_t uid);

struct AccessPolicy {
  // Refuse connections from processes of other users.
  bool check_peer = true;
  // Refuse requests whose Host is not local or whose Origin is not ours.
  bool check_headers = true;
  // Empty: the desktop user (this process's real uid), root and work_user_uid() at the time of
  // the check.
  std::vector<uid_t> allowed_uids;
  // Where the kernel's socket tables are read (tests point this elsewhere).
  std::filesystem::path proc_net = "/proc/net";
};

// The uid that owns the other end of a loopback TCP connection, from the "tcp" and "tcp6"
// tables: the row whose local address is our remote end and whose remote address is our local
// end. An error when no such row exists, when the peer's process no longer holds its socket
// (the kernel then shows no owner), or when the tables cannot be read.
std::expected<uid_t, std::string> peer_uid(const boost::asio::ip::tcp::endpoint& local,
                                           const boost::asio::ip::tcp::endpoint& remote,
                                           const std::filesystem::path& proc_net = "/proc/net");

// The uid of the connection's peer when the policy allows it, else an error text naming why.
std::expected<uid_t, std::string> check_peer(const AccessPolicy& policy,
                                            const boost::asio::ip::tcp::socket& socket);

bool uid_allowed(const AccessPolicy& policy, uid_t uid);

}  // namespace td::net
