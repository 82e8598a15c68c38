/*
 * Judges the address and port a connection goes to and installs that judgement on outgoing
 * requests. The guard functions store a PeerRule in the request's refuse_peer callback, which
 * calls refused_peer with an address and port; that combines the address kind, this computer's
 * interface list and the listener ports. Addresses arrive as text and are parsed before they are
 * compared, so different spellings of one address are judged alike. A returned string means
 * refusal, and an empty optional lets the connection through.
 */
#include "net/caller_fetch.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/port_config.h"
#include "net/origins.h"

namespace td::net {
namespace {

namespace ip = boost::asio::ip;

// The base must have its host bits zero, since v4_kind compares it with the masked address;
// otherwise the row would never match.
struct V4Range {
  std::uint32_t base;
  unsigned bits;
  std::string_view kind;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// Every IPv4 range that is not public unicast, with what it is.
constexpr std::array<V4Range, 16> kV4Ranges = {{
    {v4(0, 0, 0, 0), 8, "an unspecified address"},
    {v4(10, 0, 0, 0), 8, "a private address"},
    {v4(100, 64, 0, 0), 10, "a private address"},  // carrier-grade NAT
    {v4(127, 0, 0, 0), 8, "a loopback address"},
    {v4(169, 254, 0, 0), 16, "a link-local address"},
    {v4(172, 16, 0, 0), 12, "a private address"},
    {v4(192, 0, 0, 0), 24, "a reserved address"},
    {v4(192, 0, 2, 0), 24, "a reserved address"},
    {v4(192, 88, 99, 0), 24, "a reserved address"},
    {v4(192, 168, 0, 0), 16, "a private address"},
    {v4(198, 18, 0, 0), 15, "a reserved address"},
    {v4(198, 51, 100, 0), 24, "a reserved address"},
    {v4(203, 0, 113, 0), 24, "a reserved address"},
    {v4(224, 0, 0, 0), 4, "a multicast address"},
    {v4(240, 0, 0, 0), 4, "a reserved address"},  // and the broadcast address
    {v4(255, 255, 255, 255), 32, "a reserved address"},
}};

std::optional<std::string> v4_kind(std::uint32_t address) {
  for (const V4Range& range : kV4Ranges) {
    const std::uint32_t mask = range.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - range.bits);
    if ((address & mask) == range.base) return std::string(range.kind);
  }
  return std::nullopt;
}

// Reads four bytes in network order into the host-order number v4_kind expects; `at` may be at
// most 12.
std::uint32_t v4_at(const ip::address_v6::bytes_type& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

bool starts_with_bytes(const ip::address_v6::bytes_type& b, std::initializer_list<unsigned> prefix) {
  std::size_t i = 0;
  for (unsigned byte : prefix) {
    if (b[i++] != byte) return false;
  }
  return true;
}

std::optional<std::string> v6_kind(const ip::address_v6& address) {
  const auto b = address.to_bytes();
  if (address.is_unspecified()) return "an unspecified address";
  if (address.is_loopback()) return "a loopback address";
  // The IPv4 address inside: mapped (::ffff:a.b.c.d), compatible (::a.b.c.d), NAT64
  // (64:ff9b::a.b.c.d) and 6to4 (2002:aabb:ccdd::); each reaches that IPv4 address.
  const bool zero_80 = std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; });
  if (zero_80 && b[10] == 0xff && b[11] == 0xff) return v4_kind(v4_at(b, 12));
  if (zero_80 && b[10] == 0 && b[11] == 0) return v4_kind(v4_at(b, 12));
  if (starts_with_bytes(b, {0x00, 0x64, 0xff, 0x9b}) &&
      std::all_of(b.begin() + 4, b.begin() + 12, [](unsigned char c) { return c == 0; })) {
    return v4_kind(v4_at(b, 12));
  }
  if (starts_with_bytes(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) return "a reserved address";  // local NAT64
  // The IPv4 address follows the two prefix bytes: 2002:7f00:1:: holds 7f 00 00 01 in bytes 2 to
  // 5, so it is judged as 127.0.0.1.
  if (starts_with_bytes(b, {0x20, 0x02})) return v4_kind(v4_at(b, 2));
  if (address.is_link_local()) return "a link-local address";
  if (address.is_site_local()) return "a private address";
  // The mask drops the lowest bit, so both fc and fd as first byte match (fc00::/7).
  if ((b[0] & 0xfe) == 0xfc) return "a unique-local address";
  if (address.is_multicast()) return "a multicast address";
  if (starts_with_bytes(b, {0x20, 0x01, 0x0d, 0xb8})) return "a reserved address";  // documentation
  if (starts_with_bytes(b, {0x01, 0x00, 0, 0, 0, 0, 0, 0})) return "a reserved address";  // discard
  return std::nullopt;
}

std::optional<ip::address> parsed(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool same_address(const ip::address& a, const ip::address& b) {
  auto plain = [](const ip::address& x) -> ip::address {
    if (x.is_v6() && x.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, x.to_v6());
    if (x.is_v6()) return ip::address_v6(x.to_v6().to_bytes());  // without the scope id
    return x;
  };
  return plain(a) == plain(b);
}

}  // namespace

std::optional<std::string> non_public_kind(std::string_view text) {
  const auto address = parsed(text);
  // Unreadable text yields a kind rather than none, so refused_peer refuses it.
  if (!address) return "an address that cannot be read";
  if (address->is_v4()) return v4_kind(address->to_v4().to_uint());
  return v6_kind(address->to_v6());
}

bool is_local_interface_address(std::string_view text) {
  const auto address = parsed(text);
  if (!address) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* at = list; at != nullptr && !found; at = at->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null ifa_addr.
    if (at->ifa_addr == nullptr) continue;
    if (at->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
      // The system keeps the address in network order, while address_v4 takes a host-order number.
      found = same_address(*address, ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (at->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(at->ifa_addr);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      found = same_address(*address, ip::address_v6(bytes));
    }
  }
  ::freeifaddrs(list);
  return found;
}

std::vector<std::uint16_t> own_listener_ports() {
  // Read at each call, and refused_peer calls this per check, so the list is not frozen when a
  // guard is installed.
  const base::PortConfig ports = base::get_runtime_ports();
  std::vector<std::uint16_t> own = {ports.code_server, ports.proxy, ports.control, ports.cdp,
                                    47080,              8770,        kDevelopmentServerPort};
  for (std::uint16_t extension = 8821; extension <= 8825; ++extension) own.push_back(extension);
  return own;
}

std::optional<std::string> refused_peer(const PeerRule& rule, std::string_view ip, std::uint16_t port) {
  auto is_own = [&](std::uint16_t p) {
    const auto listed = own_listener_ports();
    return std::ranges::find(listed, p) != listed.end() || std::ranges::find(rule.own_ports, p) != rule.own_ports.end();
  };
  const auto kind = non_public_kind(ip);
  // Compares with the exact wording used in kV4Ranges and v6_kind; rewording it there must be
  // matched here, or loopback is no longer recognised.
  const bool loopback = kind && *kind == "a loopback address";
  // Our listeners are on loopback, but one bound to every address answers on this computer's
  // other addresses too.
  if ((loopback || is_local_interface_address(ip)) && is_own(port)) {
    return fmt::format("{}: port {} on this computer is one of Tessaren's own services", kAddressNotAllowed, port);
  }
  if (ip == "127.0.0.1" && std::ranges::find(rule.loopback_allowed, port) != rule.loopback_allowed.end()) {
    return std::nullopt;
  }
  if (kind) return fmt::format("{}: {} is {}", kAddressNotAllowed, ip, *kind);
  // Reached by public addresses only: one assigned to an interface here is refused on every port,
  // not just our own.
  if (is_local_interface_address(ip)) return fmt::format("{}: {} is an address of this computer", kAddressNotAllowed, ip);
  return std::nullopt;
}

void guard_caller_connections(HttpRequest& request, PeerRule rule) {
  request.protocols = "http,https";
  // "*" sends every host direct: no proxy of the environment connects in our place.
  request.no_proxy = "*";
  // The callback owns its copy of the rule, so the caller's PeerRule need not outlive the request.
  request.refuse_peer = [rule = std::move(rule)](std::string_view ip, std::uint16_t port) {
    return refused_peer(rule, ip, port);
  };
}

void guard_caller_fetch(HttpRequest& request, PeerRule rule) {
  // Removes what the request holds at this moment; headers added after this call are not filtered.
  for (std::string_view credential : {"origin", "cookie", "authorization", "proxy-authorization", "referer"}) {
    request.headers.remove(credential);
  }
  guard_caller_connections(request, std::move(rule));
}

void mark_relayed(Response& response) {
  // Belongs after a fetched answer's headers are copied in, so that these values are the ones that
  // stand.
  response.headers.set("content-security-policy", "sandbox");
  response.headers.set("x-content-type-options", "nosniff");
}

}  // namespace td::net
