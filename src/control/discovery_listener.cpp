#include "control/discovery_listener.h"

#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "net/loopback_listen.h"
#include "net/request_guard.h"

namespace td::control {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::atomic<std::uint16_t>& listener_port_slot() {
  // The process has one discovery listener, so one bound port.
  static std::atomic<std::uint16_t> port{0};
  return port;
}

}  // namespace

std::uint16_t discovery_listener_port() { return listener_port_slot().load(); }

std::string discovery_listener_answer(const base::PortConfig& ports) {
  const base::PortConfig defaults = base::PortConfig::defaults();
  nlohmann::json doc = {
      {"_hint",
       "If 'resolved' is true for a port, the default was unavailable and a new port was picked. Query this endpoint "
       "each session, ports may change."},
      {"cdp", ports.cdp},
      {"code_server", ports.code_server},
      {"control", ports.control},
      {"control_port", ports.control},
      {"control_url", fmt::format("http://127.0.0.1:{}", ports.control)},
      {"defaults",
       {{"cdp", defaults.cdp}, {"code_server", defaults.code_server}, {"control", defaults.control},
        {"proxy", defaults.proxy}}},
      {"hostname", ports.hostname},
      {"ok", true},
      {"proxy", ports.proxy},
      {"resolved",
       {{"cdp", ports.cdp != defaults.cdp},
        {"control", ports.control != defaults.control},
        {"proxy", ports.proxy != defaults.proxy}}},
      {"service", "tessaren-desktop-discovery"},
  };
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::unique_ptr<DiscoveryListener>, std::string> DiscoveryListener::start(
    DiscoveryListenerOptions options) {
  std::unique_ptr<DiscoveryListener> listener(new DiscoveryListener());
  // Both loopback families: a tool that names it "localhost" reaches [::1] first, which would
  // otherwise be any account's to take.
  auto bound = net::bind_loopback(listener->threads_.context().get_executor(), options.port);
  if (!bound) {
    base::log("[discover] Failed to bind :{}: {}", options.port, bound.error().text());
    return std::unexpected(bound.error().text());
  }
  listener->port_ = bound->port;
  base::log("[discover] Discovery server on http://127.0.0.1:{}/discover", listener->port_);

  auto server = std::make_shared<net::Server>();
  server->options.access = options.access;
  server->options.limits = options.limits;
  server->options.limits.body_bytes = 64 * 1024;
  server->options.keep_alive = false;
  server->options.answer_silent_close = true;
  server->options.log_tag = "[discover]";
  std::function<base::PortConfig()> ports = options.ports ? options.ports : [] { return base::get_runtime_ports(); };
  server->handler = [ports](net::Request) -> asio::awaitable<net::HandlerResult> {
    net::Response response;
    response.headers.add("Content-Type", "application/json");
    response.headers.add("Content-Length", "0");
    response.headers.add("Connection", "close");
    response.body = discovery_listener_answer(ports());
    response.close = true;
    co_return response;
  };
  net::spawn_accept_loop(std::move(*bound), std::move(server));
  return listener;
}

std::expected<void, std::string> start_discovery_listener() {
  auto listener = DiscoveryListener::start();
  if (!listener) return std::unexpected(listener.error());
  listener_port_slot().store((*listener)->port());
  (void)listener->release();  // serves for the rest of the process
  return {};
}

}  // namespace td::control
