/*
 * Runs a request for a container port through its checks in a set order and then hands it to one
 * of two relays. The own-port check and the origin check both come before the Upstream is built,
 * so either refusal is answered without connecting to the requested port. An upgrade then goes to
 * handle_websocket_upgrade and anything else to forward_http, whose error ends as a 502.
 */
#include "proxy/ports/port_proxy.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "net/request_guard.h"
#include "proxy/ports/port_forms.h"
#include "proxy/ports/relay_owner.h"
#include "control/direct_api_listener.h"
#include "control/discovery_responder.h"
#include "proxy/ports/http_forwarder.h"
#include "proxy/ports/websocket_relay.h"
#include "core/proxy/response/live_port.h"

namespace td::proxy {

std::array<std::uint16_t, 9> own_service_ports() {
  // Read anew on each call and not cached here, so the list follows what the getters return at
  // that moment.
  const base::PortConfig ports = base::get_runtime_ports();
  return {ports.proxy, live_proxy_port(), ports.control,         ports.cdp, 47080,
          control::discovery_bound(), 8770, control::direct_api_bound(), 1420};
}

bool is_own_service_port(std::uint16_t port) {
  // Without this, an entry of 0 in the list would make port 0 count as one of ours.
  if (port == 0) return false;
  const auto own = own_service_ports();
  return std::ranges::find(own, port) != own.end();
}

bool asks_websocket_upgrade(const net::Request& request) {
  auto upgrade = request.header("upgrade");
  // The whole value is compared, so "h2c, websocket" is no match and goes over HTTP.
  return upgrade && net::is_visible_ascii(*upgrade) && net::iequals(*upgrade, "websocket");
}

boost::asio::awaitable<ProxyResponse> proxy_container_port(net::Request& request, std::uint16_t port,
                                                           std::string_view path, const base::Clock& clock,
                                                           std::function<std::optional<pid_t>()> leader) {
  if (is_own_service_port(port)) {
    base::log("[proxy] Refused to proxy port {}: one of Tessaren's own service ports", port);
    co_return plain_text(403, fmt::format("Port {} is one of Tessaren's own service ports and is not proxied", port));
  }
  // A page of another port host is ours only as far as the proxy would relay that port.
  if (const auto origin = request.header("origin")) {
    const auto from = port_host_origin(*origin, net::own_ports().proxy);
    // A page on port 5173's host asking for port 3000 gets here with from = 5173, and 5173 is the
    // port judged; a page asking for its own port skips the lookup. It may scan processes, hence
    // the blocking pool.
    if (from && *from != port && !co_await base::post_blocking("proxy-origin-owner", [p = *from] { return port_relayable(p); })) {
      co_return refused(ProxyRefusalCode::cross_origin);
    }
  }
  const Upstream upstream = Upstream::of_port(port, std::move(leader));
  if (asks_websocket_upgrade(request)) co_return co_await handle_websocket_upgrade(request, upstream, path);
  auto answer = co_await forward_http(request, upstream, path, clock);
  if (answer) co_return std::move(*answer);
  base::log("[proxy] Forward error to port {}: {}", port, answer.error());
  co_return plain_text(502, fmt::format("Cannot reach container port {}: {}", port, answer.error()));
}

}  // namespace td::proxy
