#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "net/http_message.h"
#include "core/proxy/response/proxy_response.h"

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
// when it is one of ours (net::origin_is_ours) or is the request's own host, as "http://<host>";
// a port host's origin ("http://<port>.localhost:<proxy port>") passes for a request to another
// port host, where the port proxy then asks whether it would relay that origin's port
// (port_host_origin, proxy/ports/port_forms.h).
std::optional<ProxyResponse> check_proxy_request(const net::Request& request);

// The 403 refusal of a request a page of another site started, or none. A request without an
// Origin that carries fetch metadata ("cross-site", "same-site", a missing or repeated value, or
// "none" on anything but a top-level document) reaches only what a link from outside needs: a
// GET or HEAD navigation (a link, or a frame: the program's own pages frame port hosts and
// web-view hosts, and their loads are cross-site to the proxy) to a port host or a web-view host;
// a page of a port or web-view host reaches the other such hosts too ("same-site": its images,
// scripts and frames). The proxy's own routes and the "/proxy/<port>/" paths answer only our own
// origins, their own origin, a top-level load the browser marks "none", and callers without fetch
// metadata (curl, agents).
std::optional<ProxyResponse> check_fetch_metadata(const net::Request& request);

}  // namespace td::proxy
