/*
 * Answers a restart request on the control API by posting a stop to the proxy's listeners and
 * naming the health address to poll; the rebind itself is left to the supervisor's next misses.
 */
#include "proxy/server/restart_route.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "proxy/server/proxy_server.h"

namespace td::proxy {
namespace {

boost::asio::awaitable<control::DispatchResult> post_proxy_restart(control::RouteCall&) {
  request_proxy_restart();
  // Zero means no live port is recorded, so the address in the answer falls back to the configured
  // proxy port.
  const std::uint16_t live = live_proxy_port();
  const std::uint16_t port = live != 0 ? live : base::PortConfig::load().proxy;
  co_return control::ok_json(
      {{"narrative", fmt::format("Proxy listener stopping; the watchdog rebinds it within about 35 s. Poll GET "
                                 "http://127.0.0.1:{}/health.",
                                 port)},
       {"ok", true},
       {"status", "stopping"}});
}

}  // namespace

void install_restart_route() {
  control::install_route_handlers({{control::keys::kPostProxyRestart, &post_proxy_restart}});
}

}  // namespace td::proxy
