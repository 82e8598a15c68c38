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

// The shell page's custom-scheme origin, or "http://" with "localhost" or "127.0.0.1" and one of
// our ports, or "http://<port>.localhost:<proxy port>" (the reverse proxy's port hosts). Exact:
// an Origin header is lower case, without a path, and its port has no leading zero.
bool origin_is_ours(std::string_view origin, const OwnPorts& ports);
// The same against own_ports().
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

// Whether a browser request may have been started by a page that is not ours: it has no Origin
// (a navigation, an image, a frame or a plain form GET sends none), and its "Sec-Fetch-Site" is
// neither "same-origin" (a page of the server's own origin) nor "none" (the user's own address
// bar or bookmark, or a web view of the program loading a page). A loopback page on another
// port is "same-site" with 127.0.0.1 and a "localhost" page is "cross-site": both count as
// foreign, as does a browser request without the header. A request with an Origin is judged by
// check_request_headers instead.
bool is_foreign_browser_request(const Request& request);

inline constexpr std::string_view kForeignPageRefusal =
    "request refused: a browser request that no page of Tessaren's made (a link, frame, image or form of "
    "another site)";

// The request's Origin when it is usable (present and visible ASCII).
std::optional<std::string> request_origin(const Request& request);

// The CORS rule of our servers: with an Origin, "access-control-allow-origin" is exactly that
// origin (callers have already refused foreign origins); without one the header is removed.
void apply_cors_origin(Response& response, const std::optional<std::string>& origin);

}  // namespace td::net
