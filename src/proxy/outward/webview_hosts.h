#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/fetch_turns.h"
#include "net/http_message.h"
#include "core/proxy/response/proxy_response.h"

// Web-view proxy hosts: "<label>.wvp.localhost[:port]", where the label is the real origin of an
// outside site in lower-case base32 (no padding, cut into 60-character pieces joined by "."). A
// web view shows such a site through the proxy under that name.

namespace td::proxy {

// The origin a Host value stands for ("http://..." or "https://..." with a plain authority), or
// none.
std::optional<std::string> parse_wvp_host(std::optional<std::string_view> host);

// The host label of an origin: lower-case base32 without padding, in pieces of 60 joined by ".".
std::string wvp_label(std::string_view origin);

// The HTML with the report script right after the first "<head...>" tag (or first of all).
std::string inject_webview_script(std::string_view html, const std::string& origin);

// Forwards the request to the origin. Any web page can send the browser to such a host, naming any
// origin, so this is a fetch on a caller's behalf like GET /webview-proxy, under the same rule and
// limits (net/caller_fetch.h, and the turns of `fetches`): public addresses only, judged on every
// connection by the address it goes to (a name that resolves elsewhere the next time gets no
// further); a few at a time, all such fetches together, the turn taken before the caller's body is
// read; both bodies streamed through a small buffer, the caller's under the limit of the answers
// (the proxy's server answers 413 above it), the answer's with the report script put in on the way.
boost::asio::awaitable<ProxyResponse> proxy_wvp(net::Request& request, const std::string& origin,
                                                net::CallerFetches& fetches);

}  // namespace td::proxy
