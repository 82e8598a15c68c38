#include "ai/pages/devtools_session.h"

#include <fmt/format.h>

#include "ai/pages/devtools.h"
#include "base/port_config.h"
#include "net/loopback_judge.h"
#include "net/url_parts.h"

namespace td::ai {

boost::asio::awaitable<std::optional<std::string>> ai_threads_workbench_socket_strict() {
  const base::PortConfig ports = base::get_runtime_ports();
  const auto targets = co_await devtools_target_list(ports);
  if (!targets) co_return std::nullopt;
  // Only the first page showing the workbench counts: a later one may be another window's.
  const auto* workbench = devtools_first_target(*targets, "page", workbench_address_pattern(ports));
  if (!workbench) co_return std::nullopt;
  co_return workbench->socket;
}

boost::asio::awaitable<std::expected<net::TimedWebSocket, std::string>> devtools_session_open(
    std::string address, DevtoolsSessionTiming timing) {
  const base::PortConfig ports = base::get_runtime_ports();
  const auto parts = address.starts_with("ws://") ? net::parse_url("http://" + address.substr(5)) : std::nullopt;
  if (!parts || !devtools_socket_allowed(address, ports)) {
    co_return std::unexpected(fmt::format("refusing {}: not the local DevTools endpoint", address));
  }
  // The session's own connection is judged: it must reach a listener of the desktop user's or the
  // workspace's, whatever the list named.
  co_return co_await net::TimedWebSocket::connect(fmt::format("ws://127.0.0.1:{}{}", ports.cdp, parts->path),
                                                  timing.connect, net::loopback_distrust);
}

boost::asio::awaitable<std::optional<nlohmann::json>> rpc(net::TimedWebSocket& session, std::int64_t id,
                                                          std::string_view method, nlohmann::json params,
                                                          DevtoolsSessionTiming timing) {
  // Always the three members, params as given (devtools_command leaves a null one out).
  const std::string request = nlohmann::json{{"id", id}, {"method", method}, {"params", std::move(params)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!co_await session.send(request)) co_return std::nullopt;
  co_return co_await devtools_counted_reply(session, id, timing.frames, timing.frame);
}

}  // namespace td::ai
