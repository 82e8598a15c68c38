/*
 * Asks the kernel over netlink which user and inode stand behind a TCP socket, and reads proc to
 * find the processes that hold such an inode. A lookup by both ends of a connection expects one
 * answer, while the search for listeners reads a whole dump and filters it here. Both build their
 * message with the same helper, send it on a fresh netlink socket and decode replies with
 * owner_of. The inode in a result is what the proc functions take to get from a socket to its
 * processes.
 */
#include "net/socket_owner.h"

#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/reuse_bind.h"
#include "net/http_client.h"

namespace td::net {
namespace {

namespace ip = boost::asio::ip;

std::string errno_text(std::string_view what, int error) { return fmt::format("{}: {}", what, std::strerror(error)); }

// Writes the address into the request's 4 words as it sits in memory (network order).
void put_address(__be32 (&out)[4], const ip::address& address) {
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    auto bytes = address.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

// The owner the kernel gives in one answer of a dump, with its control group when told.
SocketOwner owner_of(const nlmsghdr* header, const inet_diag_msg* found) {
  SocketOwner owner;
  owner.uid = found->idiag_uid;
  owner.inode = found->idiag_inode;
  // What remains after the fixed part is the room for attributes. With a 16-byte header and a
  // 72-byte inet_diag_msg, a message of 100 bytes leaves 12: one attribute of 4 header and 8
  // payload bytes. The count is signed so that a message that is too short fails RTA_OK instead of
  // wrapping to a huge length.
  int attributes = static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *found));
  for (auto* attribute = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(found) +
                                                         NLMSG_ALIGN(sizeof *found));
       RTA_OK(attribute, attributes); attribute = RTA_NEXT(attribute, attributes)) {
    if (attribute->rta_type == INET_DIAG_CGROUP_ID && RTA_PAYLOAD(attribute) >= sizeof(std::uint64_t)) {
      std::uint64_t id = 0;
      // Attributes are aligned to 4 bytes only, so the 8-byte id is copied out rather than read
      // through a pointer.
      std::memcpy(&id, RTA_DATA(attribute), sizeof id);
      owner.cgroup = id;
    }
  }
  return owner;
}

// A sock_diag request for the family's TCP sockets in the given states.
struct DiagRequest {
  // The kernel reads the header and the request as one contiguous message, so their order is fixed
  // and nlmsg_len covers both.
  nlmsghdr header;
  inet_diag_req_v2 request;
};

DiagRequest diag_request(int family, __u16 flags, __u32 states) {
  DiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = flags;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<__u8>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // A bit mask with one bit per TCP state number: 1u << 10 selects state 10 alone, ~0u selects
  // them all.
  message.request.idiag_states = states;
  return message;
}

// Sends the request; the socket its answer is read from.
std::expected<base::UniqueFd, std::string> send_diag(const DiagRequest& message) {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::unexpected(errno_text("netlink socket", errno));
  // The kernel answers at once; the limit only guards against a kernel that never does.
  timeval limit{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // A port id of zero, left by the initialization, addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected(errno_text("sock_diag request", errno));
  }
  return fd;
}

// Looks up a single socket by its four address and port values. The request describes the socket
// from its own side, so the peer is the source and we are the destination: for a client on port
// 50000 of our server on 8080, sport is 50000 and dport 8080. Swapping them would ask about our
// own end.
std::expected<std::optional<SocketOwner>, std::string> ask(int family, const ip::address& peer_address,
                                                           std::uint16_t peer_port, const ip::address& our_address,
                                                           std::uint16_t our_port) {
  DiagRequest message = diag_request(family, NLM_F_REQUEST, ~0u);
  message.request.id.idiag_sport = htons(peer_port);
  message.request.id.idiag_dport = htons(our_port);
  put_address(message.request.id.idiag_src, peer_address);
  put_address(message.request.id.idiag_dst, our_address);
  // The cookie would tie the lookup to one known socket object; this value tells the kernel not to
  // compare it.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  auto fd = send_diag(message);
  if (!fd) return std::unexpected(fd.error());

  // The message headers are read in place, so the buffer needs their alignment.
  alignas(nlmsghdr) std::array<char, 8192> answer;
  ssize_t length = ::recv(fd->get(), answer.data(), answer.size(), 0);
  if (length < 0) return std::unexpected(errno_text("sock_diag answer", errno));
  auto* header = reinterpret_cast<nlmsghdr*>(answer.data());
  int remaining = static_cast<int>(length);
  for (; NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(header));
      // The kernel reports errors as negative errno values. ENOENT means that no such socket
      // exists, which is a valid, empty result and not a failure.
      if (error->error == -ENOENT) return std::optional<SocketOwner>();
      return std::unexpected(errno_text("sock_diag", -error->error));
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    return std::optional<SocketOwner>(owner_of(header, static_cast<inet_diag_msg*>(NLMSG_DATA(header))));
  }
  return std::unexpected(std::string("sock_diag: no answer"));
}

// A connection to 127.0.0.1 or ::1 reaches a listener on the loopback address or the any address
// (an IPv6 one also as ::ffff:a.b.c.d).
bool reaches_loopback(int family, const __be32 (&address)[4]) {
  // Compared byte by byte in network order, so the result does not depend on the machine's byte
  // order.
  unsigned char bytes[16];
  std::memcpy(bytes, address, sizeof bytes);
  if (family == AF_INET) {
    static constexpr unsigned char loopback[4] = {127, 0, 0, 1};
    static constexpr unsigned char any[4] = {0, 0, 0, 0};
    return std::memcmp(bytes, loopback, 4) == 0 || std::memcmp(bytes, any, 4) == 0;
  }
  static constexpr unsigned char any[16] = {};
  static constexpr unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(bytes, any, 16) == 0 || std::memcmp(bytes, loopback, 16) == 0) return true;
  return std::memcmp(bytes, mapped, 12) == 0 &&
         ((bytes[12] == 127 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 1) ||
          (bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0));
}

// Appends matches to out as they arrive, so after an error out may hold part of the list. A dump
// can span several datagrams, and only NLMSG_DONE ends it successfully.
std::expected<void, std::string> dump_listeners(int family, std::uint16_t port, std::vector<SocketOwner>& out) {
  auto fd = send_diag(diag_request(family, NLM_F_REQUEST | NLM_F_DUMP, 1u << 10 /* TCP_LISTEN */));
  if (!fd) return std::unexpected(fd.error());
  alignas(nlmsghdr) std::array<char, 32768> answer;
  for (;;) {
    ssize_t length = ::recv(fd->get(), answer.data(), answer.size(), 0);
    if (length < 0) return std::unexpected(errno_text("sock_diag answer", errno));
    if (length == 0) return std::unexpected(std::string("sock_diag: the answer ended early"));
    auto* header = reinterpret_cast<nlmsghdr*>(answer.data());
    int remaining = static_cast<int>(length);
    for (; NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type == NLMSG_DONE) return {};
      if (header->nlmsg_type == NLMSG_ERROR) {
        auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(header));
        return std::unexpected(errno_text("sock_diag", -error->error));
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      auto* found = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
      // The request names only family and state, so the dump covers listeners on other ports and
      // addresses too; they are dropped here.
      if (ntohs(found->id.idiag_sport) != port || !reaches_loopback(family, found->id.idiag_src)) continue;
      out.push_back(owner_of(header, found));
    }
  }
}

}  // namespace

std::expected<std::vector<SocketOwner>, std::string> find_loopback_listeners(std::uint16_t port) {
  std::vector<SocketOwner> out;
  for (int family : {AF_INET, AF_INET6}) {
    // One failed family discards the whole result, so a caller does not take a partial list for a
    // complete one.
    if (auto dumped = dump_listeners(family, port, out); !dumped) return std::unexpected(dumped.error());
  }
  return out;
}

bool holds_socket(pid_t pid, std::uint64_t inode, const std::filesystem::path& proc) {
  const std::string wanted = fmt::format("socket:[{}]", inode);
  std::error_code ec;
  // A directory that cannot be opened leaves the loop without entries, so an ended or unreadable
  // process gives false.
  for (const auto& fd : std::filesystem::directory_iterator(proc / std::to_string(pid) / "fd", ec)) {
    std::error_code link_ec;
    // Each descriptor is a link whose text for a socket reads like socket:[12345]. One closed
    // since the listing gives an empty path, which matches nothing.
    if (std::filesystem::read_symlink(fd.path(), link_ec) == wanted) return true;
  }
  return false;
}

std::vector<pid_t> socket_holders(std::uint64_t inode, const std::filesystem::path& proc) {
  std::vector<pid_t> holders;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc, ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only a name that is a number to its last character is a process: "self" does not parse, and
    // "12ab" stops before its end.
    if (parsed != std::errc() || end != name.data() + name.size()) continue;
    if (holds_socket(pid, inode, proc)) holders.push_back(pid);
  }
  return holders;
}

std::expected<std::optional<SocketOwner>, std::string> find_socket_owner(const ip::tcp::endpoint& peer,
                                                                         const ip::tcp::endpoint& ours) {
  ip::address peer_address = peer.address();
  ip::address our_address = ours.address();
  auto as_v4 = [](const ip::address& a) {
    return a.is_v6() && a.to_v6().is_v4_mapped() ? ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6())) : a;
  };
  // A dual-stack listener sees an IPv4 peer as ::ffff:a.b.c.d; the peer's socket is IPv4.
  if (as_v4(peer_address).is_v4() && as_v4(our_address).is_v4()) {
    auto found = ask(AF_INET, as_v4(peer_address), peer.port(), as_v4(our_address), ours.port());
    // An error or a match is final, and a plain IPv4 peer has no other form to try. A mapped peer
    // not found goes on to the IPv6 lookup, because its socket may itself be an IPv6 one connected
    // to a mapped address.
    if (!found || *found || peer_address.is_v4()) return found;
  }
  // Ends of different families cannot belong to one connection, so the kernel is not asked.
  if (!peer_address.is_v6() || !our_address.is_v6()) return std::optional<SocketOwner>();
  return ask(AF_INET6, peer_address, peer.port(), our_address, ours.port());
}

std::expected<std::optional<SocketOwner>, std::string> find_peer_socket(const ConnectionEnds& ends) {
  boost::system::error_code bad_peer;
  boost::system::error_code bad_local;
  const auto peer = ip::make_address(ends.peer_ip, bad_peer);
  const auto local = ip::make_address(ends.local_ip, bad_local);
  if (bad_peer || bad_local) return std::unexpected(std::string("the connection's addresses cannot be read"));
  // The peer goes first, since the lookup returns the owner of its first endpoint.
  return find_socket_owner({peer, ends.peer_port}, {local, ends.local_port});
}

}  // namespace td::net
