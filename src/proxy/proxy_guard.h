#pragma once

#include <optional>
#include <string_view>

#include "net/http_message.h"
#include "proxy/response/proxy_response.h"

// The Host and Origin rule of every request the proxy serves. The proxy answers on more names
// than our other servers (the port hosts "<port>.localhost" and the web-view hosts
// "<label>.wvp.localhost"), and a page served from one of those names calls back to its own
// name, so the rule is the shared one widened by exactly that. Which local users may connect at
// all is the server's peer check (net/peer_access.h).

namespace td::proxy {

// "localhost", "127.0.0.1", "[::1]", "<digits>.localhost" or "<label>.wvp.localhost" (label:
// letters, digits and dots), with an optional ":<port>"; letter case does not matter.
bool proxy_host_is_local(std::string_view host);

// The 403 refusal of a request, or none: the proxy's servers take this as their header rule, and
// their answers then name an accepted Origin back. A Host or Origin that is not visible ASCII, or
// that appears twice, is refused rather than ignored; so is the Origin "null". An Origin passes
// when it is one of ours (net::origin_is_ours) or is the request's own host, as "http://<host>".
std::optional<ProxyResponse> check_proxy_request(const net::Request& request);

}  // namespace td::proxy
