#pragma once

#include <boost/asio/awaitable.hpp>

#include "net/http_message.h"
#include "proxy/proxy_response.h"

// The web-view origins store: the local web servers that agents started and asked the
// application to show, by port.

namespace td::proxy {

// GET /api/webview-origins: {"ok": true, "origins": {...}}.
boost::asio::awaitable<ProxyResponse> list_webview_origins(net::Request& request, const Cors& cors);
// POST /api/webview-origins: records one local server.
boost::asio::awaitable<ProxyResponse> record_webview_origin(net::Request& request, const Cors& cors);

}  // namespace td::proxy
