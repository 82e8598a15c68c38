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

// One of the shell page origins, or an "http://" origin whose host is "localhost",
// "127.0.0.1", or ends in ".localhost" but not in ".wvp.localhost" (pages the reverse proxy
// serves from the workspace).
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

// The request's Origin when it is usable (present and visible ASCII).
std::optional<std::string> request_origin(const Request& request);

// The CORS rule of our servers: with an Origin, "access-control-allow-origin" is exactly that
// origin (callers have already refused foreign origins); without one the header is removed.
void apply_cors_origin(Response& response, const std::optional<std::string>& origin);

}  // namespace td::net
