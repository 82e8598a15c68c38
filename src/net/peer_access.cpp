#include "net/peer_access.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "net/socket_owner.h"

namespace td::net {
namespace {

std::atomic<uid_t>& work_uid_slot() {
  // The workspace's user id is one for the whole process.
  static std::atomic<uid_t> uid{kDefaultWorkUserUid};
  return uid;
}

std::optional<pid_t> leader_for(const AccessPolicy& policy) {
  if (policy.workspace_leader) return policy.workspace_leader();
  const auto installed = workspace_leader().get();
  return installed->find ? installed->find() : std::nullopt;
}

// Where the control group v2 tree is mounted: the whole hierarchy, or its part of a hybrid one.
std::optional<std::filesystem::path> cgroup2_mount() {
  for (const char* path : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    struct statfs fs {};
    if (::statfs(path, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC) return std::filesystem::path(path);
  }
  return std::nullopt;
}

// The process's group in the v2 tree ("0::<path>" in /proc/<pid>/cgroup).
std::optional<std::string> cgroup_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/cgroup", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return std::nullopt;
}

// The id the kernel gives a control group is its directory's inode number.
std::optional<std::uint64_t> cgroup_id(const std::filesystem::path& directory) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

// Trusted without further question: the desktop user and root.
bool own_or_root(uid_t uid) { return uid == ::getuid() || uid == 0; }

// "0100007F:1F90" -> the address bytes and the port. The kernel prints each 32-bit word of the
// address as the hex of its in-memory value, so the bytes come back by copying the parsed word.
struct TableAddress {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;
  unsigned port = 0;
};

std::optional<TableAddress> parse_table_address(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  TableAddress out;
  out.size = hex.size() / 2;
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    uint32_t value = 0;
    std::string_view part = hex.substr(word * 8, 8);
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    std::memcpy(out.bytes.data() + word * 4, &value, 4);
  }
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port, 16);
  if (ec != std::errc() || p != port.data() + port.size()) return std::nullopt;
  return out;
}

// The endpoint as the table of the given width writes it: IPv4 rows in "tcp", IPv6 rows (and
// IPv4 peers of dual-stack sockets, as ::ffff:a.b.c.d) in "tcp6".
std::optional<TableAddress> endpoint_bytes(const boost::asio::ip::tcp::endpoint& ep, std::size_t width) {
  TableAddress out;
  out.port = ep.port();
  out.size = width;
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    if (width == 4) {
      std::copy(b.begin(), b.end(), out.bytes.begin());
    } else {
      out.bytes[10] = 0xFF;
      out.bytes[11] = 0xFF;
      std::copy(b.begin(), b.end(), out.bytes.begin() + 12);
    }
    return out;
  }
  if (width != 16) return std::nullopt;
  auto b = addr.to_v6().to_bytes();
  std::copy(b.begin(), b.end(), out.bytes.begin());
  return out;
}

bool same(const TableAddress& a, const TableAddress& b) {
  return a.size == b.size && a.port == b.port &&
         std::equal(a.bytes.begin(), a.bytes.begin() + static_cast<long>(a.size), b.bytes.begin());
}

// One row of a "tcp" or "tcp6" table: "sl local_address rem_address st tx:rx tr:tm retrnsmt uid
// timeout inode ...".
struct TableRow {
  TableAddress local;
  TableAddress remote;
  std::string state;
  uid_t uid = 0;
  std::uint64_t inode = 0;  // 0: no process holds the socket any more
};

// Calls `row` for every well-formed row of the table; false when the file cannot be read.
template <class Fn>
bool read_table(const std::filesystem::path& file, Fn row) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits, uid_text, timeout, inode_text;
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid_text >>
          timeout >> inode_text)) {
      continue;
    }
    auto local = parse_table_address(local_text);
    auto remote = parse_table_address(remote_text);
    if (!local || !remote) continue;
    TableRow parsed{*local, *remote, state};
    auto [u, uid_ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), parsed.uid);
    auto [n, inode_ec] = std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), parsed.inode);
    if (uid_ec != std::errc() || u != uid_text.data() + uid_text.size() || inode_ec != std::errc() ||
        n != inode_text.data() + inode_text.size()) {
      continue;
    }
    if (row(parsed)) break;
  }
  return true;
}

struct RowOwner {
  uid_t uid = 0;
  bool live = false;  // the row is a socket a process still holds (it has an inode)
};

// Searches one table; nullopt when the file has no matching row.
std::optional<RowOwner> search_table(const std::filesystem::path& file, std::size_t width,
                                  const boost::asio::ip::tcp::endpoint& local,
                                  const boost::asio::ip::tcp::endpoint& remote, bool& readable) {
  auto want_local = endpoint_bytes(remote, width);
  auto want_remote = endpoint_bytes(local, width);
  if (!want_local || !want_remote) return std::nullopt;
  std::optional<RowOwner> found;
  readable = read_table(file, [&](const TableRow& row) {
    if (!same(row.local, *want_local) || !same(row.remote, *want_remote)) return false;
    found = RowOwner{row.uid, row.inode != 0};
    return true;
  }) || readable;
  return found;
}

// The listening rows of one table whose local address a connection to 127.0.0.1 or ::1 reaches.
bool read_listening_rows(const std::filesystem::path& file, std::size_t width, std::uint16_t port,
                         std::vector<SocketOwner>& out) {
  TableAddress loopback, any, mapped_loopback, mapped_any;
  for (TableAddress* a : {&loopback, &any, &mapped_loopback, &mapped_any}) {
    a->size = width;
    a->port = port;
  }
  if (width == 4) {
    loopback.bytes = {127, 0, 0, 1};
  } else {
    loopback.bytes[15] = 1;
    mapped_loopback.bytes[10] = mapped_loopback.bytes[11] = 0xFF;
    mapped_loopback.bytes[12] = 127;
    mapped_loopback.bytes[15] = 1;
    mapped_any.bytes[10] = mapped_any.bytes[11] = 0xFF;
  }
  return read_table(file, [&](const TableRow& row) {
    if (row.state != "0A") return false;  // LISTEN
    const bool reached = same(row.local, loopback) || same(row.local, any) ||
                         (width == 16 && (same(row.local, mapped_loopback) || same(row.local, mapped_any)));
    if (reached) out.push_back(SocketOwner{.uid = row.uid, .inode = row.inode, .cgroup = std::nullopt});
    return false;
  });
}

}  // namespace

std::expected<std::vector<SocketOwner>, std::string> loopback_listeners(std::uint16_t port,
                                                                       const std::filesystem::path& proc_net) {
  if (proc_net == "/proc/net") {
    if (auto asked = find_loopback_listeners(port)) return asked;
  }
  std::vector<SocketOwner> out;
  const bool v4 = read_listening_rows(proc_net / "tcp", 4, port, out);
  const bool v6 = read_listening_rows(proc_net / "tcp6", 16, port, out);
  if (!v4 && !v6) return std::unexpected(fmt::format("cannot read {}/tcp or tcp6", proc_net.string()));
  return out;
}

uid_t work_user_uid() { return work_uid_slot().load(); }
void set_work_user_uid(uid_t uid) { work_uid_slot().store(uid); }

std::expected<uid_t, std::string> peer_uid(const boost::asio::ip::tcp::endpoint& local,
                                           const boost::asio::ip::tcp::endpoint& remote,
                                           const std::filesystem::path& proc_net) {
  bool readable = false;
  auto owner = search_table(proc_net / "tcp", 4, local, remote, readable);
  if (!owner) owner = search_table(proc_net / "tcp6", 16, local, remote, readable);
  if (owner) {
    // A socket its process has already closed shows uid 0 (or a stale one): its owner is
    // unknown, and a request it left behind must not run as root's.
    if (!owner->live) {
      return std::unexpected(fmt::format("the peer {}:{} closed its socket before it could be identified",
                                         remote.address().to_string(), remote.port()));
    }
    return owner->uid;
  }
  if (!readable) return std::unexpected(fmt::format("cannot read {}/tcp or tcp6", proc_net.string()));
  return std::unexpected(fmt::format("no socket table row for {}:{}", remote.address().to_string(), remote.port()));
}

base::Slot<WorkspaceLeader>& workspace_leader() {
  // One install point for the whole process: entry/ installs the real workspace leader finder here.
  static base::Slot<WorkspaceLeader> slot(base::unavailable,
                                          WorkspaceLeader{.find = [] { return std::optional<pid_t>(); }});
  return slot;
}
TD_LIST_SLOT(net, workspace_leader);

bool in_machine_cgroup(std::uint64_t cgroup, pid_t leader) {
  auto mount = cgroup2_mount();
  auto group = cgroup_of(leader);
  if (!mount || !group || group->find("..") != std::string::npos) return false;
  std::string_view machine = *group;
  // The machine's init moves itself into init.scope, below the group the machine was given.
  constexpr std::string_view kInitScope = "/init.scope";
  if (machine.ends_with(kInitScope)) machine.remove_suffix(kInitScope.size());
  // A leader in the host's root group is no machine of its own.
  if (machine.empty() || machine == "/") return false;
  const std::filesystem::path root = *mount / std::filesystem::path(machine).relative_path();
  if (cgroup_id(root) == cgroup) return true;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && cgroup_id(it->path()) == cgroup) return true;
  }
  return false;
}

namespace {

// A namespace link of a process ("pid:[4026531836]"); empty where it cannot be read.
std::string namespace_of(const std::string& process, const char* kind) {
  std::error_code ec;
  auto link = std::filesystem::read_symlink(fmt::format("/proc/{}/ns/{}", process, kind), ec);
  return ec ? std::string() : link.native();
}

// One of `processes` is in a pid or mount namespace of the leader's that this process does not
// share (a namespace of the host proves nothing).
bool in_leader_namespace(const std::vector<pid_t>& processes, pid_t leader) {
  for (const char* kind : {"pid", "mnt"}) {
    const std::string machine = namespace_of(std::to_string(leader), kind);
    if (machine.empty() || machine == namespace_of("self", kind)) continue;
    for (pid_t process : processes) {
      if (namespace_of(std::to_string(process), kind) == machine) return true;
    }
  }
  return false;
}

}  // namespace

bool socket_inside_machine(const SocketOwner& socket, pid_t leader) {
  if (socket.cgroup && in_machine_cgroup(*socket.cgroup, leader)) return true;
  if (socket.inode == 0) return false;
  return in_leader_namespace(socket_holders(socket.inode), leader);
}

bool process_inside_machine(pid_t pid, pid_t leader) {
  if (pid <= 0) return false;
  if (auto mount = cgroup2_mount(); mount) {
    if (auto group = cgroup_of(pid); group && group->find("..") == std::string::npos) {
      if (auto id = cgroup_id(*mount / std::filesystem::path(*group).relative_path()); id && in_machine_cgroup(*id, leader)) {
        return true;
      }
    }
  }
  return in_leader_namespace({pid}, leader);
}

bool uid_allowed(const AccessPolicy& policy, uid_t uid) {
  if (!policy.allowed_uids.empty()) {
    return std::find(policy.allowed_uids.begin(), policy.allowed_uids.end(), uid) != policy.allowed_uids.end();
  }
  return own_or_root(uid) || uid == work_user_uid();
}

std::expected<uid_t, std::string> check_peer(const AccessPolicy& policy,
                                            const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) return std::unexpected(fmt::format("local address: {}", ec.message()));
  auto remote = socket.remote_endpoint(ec);
  if (ec) return std::unexpected(fmt::format("peer address: {}", ec.message()));
  std::optional<uid_t> uid;
  std::optional<std::uint64_t> cgroup;
  if (policy.proc_net == "/proc/net") {
    // The kernel answers for the one socket; reading the whole table costs more with every
    // connection the computer has open.
    auto owner = find_socket_owner(remote, local);
    if (owner && !*owner) {
      return std::unexpected(
          fmt::format("no socket table row for {}:{}", remote.address().to_string(), remote.port()));
    }
    if (owner) {
      if ((*owner)->inode == 0) {
        return std::unexpected(fmt::format("the peer {}:{} closed its socket before it could be identified",
                                           remote.address().to_string(), remote.port()));
      }
      uid = (*owner)->uid;
      cgroup = (*owner)->cgroup;
    }
  }
  if (!uid) {
    auto from_table = peer_uid(local, remote, policy.proc_net);
    if (!from_table) return std::unexpected(from_table.error());
    uid = *from_table;
  }
  if (!uid_allowed(policy, *uid)) return std::unexpected(fmt::format("uid {} is not allowed", *uid));
  if (*uid == work_user_uid() && !own_or_root(*uid)) {
    auto leader = leader_for(policy);
    if (!leader) {
      return std::unexpected(fmt::format("uid {} is not allowed while the workspace machine is not running", *uid));
    }
    if (!cgroup || !in_machine_cgroup(*cgroup, *leader)) {
      return std::unexpected(fmt::format("uid {} is not allowed outside the workspace machine", *uid));
    }
  }
  return *uid;
}

}  // namespace td::net
