#include "control/discovery_responder.h"

#include <atomic>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "net/http_server.h"
#include "net/request_guard.h"

namespace td::control {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::atomic<std::uint16_t>& bound_slot() {
  // The process has one discovery responder, so one bound port.
  static std::atomic<std::uint16_t> port{0};
  return port;
}

}  // namespace

std::uint16_t discovery_bound() { return bound_slot().load(); }

std::string discovery_responder_answer(const base::PortConfig& ports) {
  nlohmann::json doc = {
      {"_hint",
       "Discovery responder (candidates tried in order: 47080, 48080, 49180, 50280). Use control_url for everything "
       "else: GET <control_url>/_manifest lists all ~200 endpoints. Inside the workspace, "
       "~/.velk/tessaren-control-url holds the same URL."},
      {"cdp", ports.cdp},
      {"code_server", ports.code_server},
      {"control", ports.control},
      {"control_port", ports.control},
      {"control_url", fmt::format("http://127.0.0.1:{}", ports.control)},
      {"hostname", ports.hostname},
      {"ok", true},
      {"proxy", ports.proxy},
      {"service", "tessaren-desktop-discovery"},
  };
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<void> run_discovery_responder(DiscoveryResponderOptions options,
                                              std::function<void(std::optional<std::uint16_t>)> on_bound) {
  auto executor = co_await asio::this_coro::executor;
  // Both loopback families, so that an agent naming it "localhost" reaches this responder and no
  // other account's listener on [::1]; a candidate another account holds either family of is passed.
  std::optional<net::LoopbackAcceptors> acceptors;
  for (std::uint16_t candidate : options.candidates) {
    auto bound = net::bind_loopback(executor, candidate);
    if (!bound) {
      base::log("[discovery] bind 127.0.0.1:{} failed ({}), trying next candidate", candidate, bound.error().text());
      continue;
    }
    acceptors.emplace(std::move(*bound));
    break;
  }
  if (!acceptors) {
    base::log(
        "[discovery] no candidate port bindable, discovery unavailable (callers fall back to "
        "~/.velk/tessaren-control-url / ports.json)");
    if (on_bound) on_bound(std::nullopt);
    co_return;
  }
  std::uint16_t port = acceptors->port;
  base::log("[discovery] responder on http://127.0.0.1:{}", port);
  std::uint16_t unset = 0;
  bound_slot().compare_exchange_strong(unset, port);
  if (on_bound) on_bound(port);

  auto server = std::make_shared<net::Server>();
  server->options.access = options.access;
  server->options.keep_alive = false;
  server->options.answer_silence_after = options.read_time;
  server->options.answer_silent_close = true;
  server->options.limits.head_time = options.read_time;
  server->options.limits.body_bytes = 64 * 1024;
  server->options.log_tag = "[discovery]";
  auto ports = options.ports ? options.ports : [] { return base::PortConfig::load(); };
  server->handler = [ports](net::Request) -> asio::awaitable<net::HandlerResult> {
    net::Response response = net::Response::json_text(200, discovery_responder_answer(ports()));
    response.close = true;
    co_return response;
  };
  net::AcceptLoopOptions loop;
  loop.accept_error_pause = std::chrono::milliseconds(250);
  co_await net::accept_loop(*acceptors, std::move(server), std::move(loop));
}

}  // namespace td::control
