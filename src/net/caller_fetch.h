#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "net/http_message.h"

// Fetches made on someone else's behalf (a URL a caller of the control API names), and the
// answers that pass their bytes on.
//
// A web page in any browser on this computer can make the control API fetch for it (a top-level
// navigation carries no Origin). Such a fetch must not become that page's way to our own
// listeners, to other services on this computer or to the local network, whatever name, address
// spelling or redirect it uses: every connection is judged by the address it actually goes to,
// after the name was resolved, so a name that resolves elsewhere between a check and the connect
// cannot slip through.

namespace td::net {

// The start of every refusal text: "address not allowed: 127.0.0.1 is a loopback address".
inline constexpr std::string_view kAddressNotAllowed = "address not allowed";

// What kind of address this is when it is not a public unicast one ("a loopback address", "a
// private address", "a link-local address", "a unique-local address", "an unspecified address",
// "a multicast address", "a reserved address"); none for a public address. IPv4 addresses
// inside IPv6 ones (mapped, compatible, NAT64, 6to4) are judged as the IPv4 address. Text that is
// not an address counts as "an address that cannot be read".
std::optional<std::string> non_public_kind(std::string_view ip);

// Whether the address is one of this computer's own interface addresses (where a listener bound
// to every address answers).
bool is_local_interface_address(std::string_view ip);

// The ports our own services listen on: the runtime set (editor, proxy, control, page
// debugging), the discovery responder's and the direct API's well-known ports, the development
// file server's and the editor extension's 8821 to 8825.
std::vector<std::uint16_t> own_listener_ports();

struct PeerRule {
  // Refused on every address, beside own_listener_ports() (ports bound at run time).
  std::vector<std::uint16_t> own_ports;
  // Ports of 127.0.0.1 let through in spite of the address rule: a test's fixture server. Never
  // set in the program; own ports stay refused all the same.
  std::vector<std::uint16_t> loopback_allowed;
};

// Why a connection to ip:port is refused under the rule ("address not allowed: ..."), or none.
std::optional<std::string> refused_peer(const PeerRule& rule, std::string_view ip, std::uint16_t port);

// The connections of a fetch on a caller's behalf: http and https only (also across redirects),
// every connection (the first and each redirect's) checked with refused_peer on the address it
// actually goes to, and no proxy from the environment (a proxy would make the connection in our
// place). The headers stay as they are: for a relay whose caller's own credentials belong to the
// site it names (a web-view host's page and its cookies).
void guard_caller_connections(HttpRequest& request, PeerRule rule);

// guard_caller_connections, and no credentials: the request carries no Origin, cookie or
// authorization header, whatever it held.
void guard_caller_fetch(HttpRequest& request, PeerRule rule);

// What every answer that passes fetched bytes on carries, whatever their type: the bytes never
// run as script of our origin (a sandboxed, opaque origin even when opened as a page) and the
// browser never reads them as another type than the one named.
void mark_relayed(Response& response);

}  // namespace td::net
