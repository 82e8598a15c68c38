#pragma once

#include <array>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "net/http_message.h"
#include "core/proxy/response/proxy_response.h"

// A request for a workspace port, in either address form: a WebSocket upgrade goes to the relay,
// anything else is forwarded over HTTP. Tessaren's own service ports are never reached this
// way: through them a page on the proxy's origin would speak to the control API (or the proxy
// itself, in a loop) with a Host the proxy wrote.

namespace td::proxy {

// `leader` finds the workspace machine's leader the port's listener is judged by (empty: the
// process-wide one); the connections kept for the next request age on `clock`.
boost::asio::awaitable<ProxyResponse> proxy_container_port(net::Request& request, std::uint16_t port,
                                                           std::string_view path, const base::Clock& clock,
                                                           std::function<std::optional<pid_t>()> leader = {});

// The proxy's ports (configured and listening), the control API's, the page-debugging port, the
// discovery responder's (47080 and the one it bound), the direct API's (8770 and the one it
// bound) and the development file server's (1420).
std::array<std::uint16_t, 9> own_service_ports();
bool is_own_service_port(std::uint16_t port);

// A first `upgrade` value that reads "websocket" in any letter case.
bool asks_websocket_upgrade(const net::Request& request);

}  // namespace td::proxy
