#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_message.h"

// The Host and Origin rules every loopback server of ours applies to every request: a web page
// in any browser on this computer can reach loopback ports, directly (cross-origin) or through a
// name its DNS points at 127.0.0.1 (DNS rebinding).

namespace td::net {

// The host part (before the last ":") is "localhost", "127.0.0.1", "::1" or "[::1]", or the
// stored workspace NAT address. Case-sensitive; "[::1]" without a port does not match.
bool host_is_local(std::string_view host);

// The loopback ports that serve pages of ours. A page on any other loopback port may belong to
// another local user, whose page the desktop user's browser would otherwise let drive our APIs.
struct OwnPorts {
  std::uint16_t code_server = 0;
  std::uint16_t proxy = 0;
  std::uint16_t control = 0;
  bool development_server = false;  // the development file server's port 1420
};

// The published port set; the development file server only in a development build.
OwnPorts own_ports();

// A port from 1 to 65535 as a browser writes it in an origin: digits only, no leading zero.
std::optional<std::uint16_t> decimal_port(std::string_view text);

// The shell page's custom-scheme origin, or "http://" with "localhost" or "127.0.0.1" and the
// port of the editor, of the control API or (in a development build) of the development file
// server. Not the reverse proxy's names: they serve what it relays. Exact: an Origin header is
// lower case, without a path, and its port has no leading zero.
bool origin_is_ours(std::string_view origin, const OwnPorts& ports);
// The same against own_ports(), and an http origin only while this process holds its name on its
// port (own_loopback_name: both loopback families for "localhost"): until the server that serves
// that origin listens, whoever else listens there would serve its pages.
bool origin_is_ours(std::string_view origin);

// The workspace machine's NAT gateway address, when it has one (on Linux it shares the host's
// network, so this stays empty).
void set_nat_host(std::optional<std::string> address);

// How the workspace reaches a port of this computer.
std::string workspace_host_url(uint16_t port);

inline constexpr std::string_view kNonLocalHostRefusal =
    "request refused: non-local Host header (DNS-rebinding guard)";
inline constexpr std::string_view kCrossOriginRefusal =
    "request refused: cross-origin browser requests are not allowed";

// 403, content-type application/json, body {"_hint":...,"error":reason,"ok":false}.
Response forbidden_control(std::string_view reason);

// The refusal for a request whose Host is not local or whose Origin is not ours, or nothing.
// A Host or Origin header whose value is not visible ASCII counts as refused, not as absent.
std::optional<Response> check_request_headers(const Request& request);

// A request a browser sent for a page, which a script cannot forge: it carries fetch metadata
// (a "Sec-Fetch-" header) or "Upgrade-Insecure-Requests", which every browser adds to a
// navigation and curl or an agent never does.
bool is_browser_request(const Request& request);

// Who started a request, as the fetch metadata a browser adds tells (a script cannot forge it).
// Asked of requests without an Origin (a navigation, an image, a frame or a plain form GET sends
// none); a request with an Origin is judged by check_request_headers instead.
enum class RequestStarter {
  not_a_browser,  // no fetch metadata: curl, agents, the program's own clients
  own_origin,     // "same-origin": a page of the server's own origin
  // "none": the user's address bar or bookmark, a link another program opened, a web view's
  // load_uri; browsers keep it when a foreign site then redirects such a navigation.
  none,
  // "same-site" (a loopback page on another port), "cross-site" (a "localhost" page for a
  // 127.0.0.1 server), or a browser request whose value is missing, repeated or unknown.
  other_site,
};
RequestStarter request_starter(const Request& request);

// A top-level document load: "Sec-Fetch-Mode: navigate" and "Sec-Fetch-Dest: document", each
// once. A frame, an image or a script is not.
bool is_top_level_document(const Request& request);

inline constexpr std::string_view kForeignPageRefusal =
    "request refused: a browser request that no page of Tessaren's made (a link, frame, image or form of "
    "another site)";

// The request's Origin when it is usable (present and visible ASCII).
std::optional<std::string> request_origin(const Request& request);

// The CORS rule of our servers: with an Origin, "access-control-allow-origin" is exactly that
// origin (callers have already refused foreign origins); without one the header is removed.
void apply_cors_origin(Response& response, const std::optional<std::string>& origin);

}  // namespace td::net
