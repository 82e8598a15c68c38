#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

// Who holds the other end of a loopback TCP connection, asked of the kernel for that one socket
// (netlink sock_diag, looked up by the connection's addresses and ports) rather than by reading
// the whole socket table.

namespace td::net {

struct SocketOwner {
  uid_t uid = 0;
  // 0 when no process holds the socket any more (it was closed; the kernel keeps the connection
  // for a while without an owner).
  std::uint64_t inode = 0;
  // The control group (v2) of the process that made the socket, where the kernel tells it.
  std::optional<std::uint64_t> cgroup;
};

// The socket whose own address is `peer` and whose other end is `ours`. Nothing when the kernel
// knows no such socket; an error when it cannot be asked.
std::expected<std::optional<SocketOwner>, std::string> find_socket_owner(const boost::asio::ip::tcp::endpoint& peer,
                                                                         const boost::asio::ip::tcp::endpoint& ours);

struct ConnectionEnds;  // net/http_client.h

// The socket at the other end of a connection of ours, given both its ends as HttpRequest's
// check_connection sees them: as find_socket_owner, and an error for addresses that do not parse.
std::expected<std::optional<SocketOwner>, std::string> find_peer_socket(const ConnectionEnds& ends);

// Every socket listening on `port` at an address that a connection to 127.0.0.1 or ::1 reaches
// (the loopback address or the any address, of either family), asked of the kernel with one
// sock_diag dump per family. An error when the kernel cannot be asked.
std::expected<std::vector<SocketOwner>, std::string> find_loopback_listeners(std::uint16_t port);

// The processes that hold the socket with this inode among those whose descriptors this process
// may read (all of them for root; only its own user's otherwise), read from <proc>/<pid>/fd.
std::vector<pid_t> socket_holders(std::uint64_t inode, const std::filesystem::path& proc = "/proc");
// Whether that one process holds it now: the processes a scan found may have let go since (a
// process forked while it held the socket closes what it inherited, or ends).
bool holds_socket(pid_t pid, std::uint64_t inode, const std::filesystem::path& proc = "/proc");

}  // namespace td::net
