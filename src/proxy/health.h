#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/proxy/response/proxy_response.h"

// GET /health and /healthz of the proxy: that it answers, whether an editor page listens to the
// layout's event stream, the editor page's window mode and whether the cloud service answers.

namespace td::proxy {

// {"browser_connected", "ferrin_reachable", "ok": true, "service": "td-proxy",
// "sse_connections", "window_mode"}.
boost::asio::awaitable<ProxyResponse> health_answer();

// Whether "https://<host>/" gives any HTTP answer within the limit (on the blocking pool).
boost::asio::awaitable<bool> cloud_service_reachable(std::string host,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(4));

}  // namespace td::proxy
