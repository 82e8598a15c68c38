#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/slot.h"
#include "net/http_message.h"
#include "proxy/response/proxy_response.h"

// Web-view proxy hosts: "<label>.wvp.localhost[:port]", where the label is the real origin of an
// outside site in lower-case base32 (no padding, cut into 60-character pieces joined by "."). A
// web view shows such a site through the proxy under that name.

namespace td::proxy {

// The origin a Host value stands for ("http://..." or "https://..." with a plain authority), or
// none.
std::optional<std::string> parse_wvp_host(std::optional<std::string_view> host);

struct WebviewProxySettings {
  // The whole exchange: connecting, sending, the head and the complete body.
  std::chrono::milliseconds exchange_limit{120'000};
  // Bodies are held whole; the proxy server's own request limit bounds answers too.
  std::uint64_t body_limit = 256ull * 1024 * 1024;
};
base::Slot<WebviewProxySettings>& webview_proxy_settings();

// The host label of an origin: lower-case base32 without padding, in pieces of 60 joined by ".".
std::string wvp_label(std::string_view origin);

// The HTML with the report script right after the first "<head...>" tag (or first of all).
std::string inject_webview_script(std::string_view html, const std::string& origin);

// Forwards the request to the origin. Our own services on this computer are not reachable this
// way, nor are link-local addresses: the check is on the address actually connected.
boost::asio::awaitable<ProxyResponse> proxy_wvp(net::Request& request, const std::string& origin);

}  // namespace td::proxy
