#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http_message.h"
#include "proxy/proxy_response.h"

// Web-view proxy hosts: "<label>.wvp.localhost[:port]", where the label is the real origin of an
// outside site in lower-case base32 (no padding, cut into 60-character pieces joined by "."). A
// web view shows such a site through the proxy under that name.

namespace td::proxy {

// The origin a Host value stands for ("http://..." or "https://..." with a plain authority), or
// none.
std::optional<std::string> parse_wvp_host(std::optional<std::string_view> host);

// Forwards the request to the origin.
boost::asio::awaitable<ProxyResponse> proxy_wvp(net::Request& request, const std::string& origin);

}  // namespace td::proxy
