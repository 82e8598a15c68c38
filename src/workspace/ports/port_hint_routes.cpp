#include "workspace/ports/port_hint_routes.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "shell/app_shell.h"
#include "workspace/ports/port_forwarding.h"

namespace td::workspace {
namespace {

using nlohmann::json;

// A whole JSON number from 1 to 65535; anything else is none.
std::optional<std::uint16_t> hint_port(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("port");
  if (it == body.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value >= 1 && value <= 65535) return static_cast<std::uint16_t>(value);
  } else if (it->is_number_integer()) {
    auto value = it->get<std::int64_t>();
    if (value >= 1 && value <= 65535) return static_cast<std::uint16_t>(value);
  }
  return std::nullopt;
}

json member_or_null(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? json(nullptr) : *it;
}

boost::asio::awaitable<control::DispatchResult> get_port_hints(control::RouteCall&) {
  co_return control::ok_json(list_forwarded_ports());
}

boost::asio::awaitable<control::DispatchResult> post_port_hints(control::RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const auto port = hint_port(*body);
  std::string action = "open";
  if (body->is_object()) {
    if (auto it = body->find("action"); it != body->end() && it->is_string()) action = it->get<std::string>();
  }
  if (!port) co_return control::ok_json({{"error", "missing 'port' field"}});

  base::log("[port-fwd] {} port {}", action, *port);
  json result = handle_port_forward(*port, action, *body, base::system_clock());

  const json listing = list_forwarded_ports();
  json name = nullptr;
  if (body->is_object()) {
    if (auto it = body->find("name"); it != body->end() && it->is_string()) name = *it;
  }
  if (call.app) {
    call.app->emit("velk-port-hints-changed", {{"port", *port},
                                               {"action", action},
                                               {"name", name},
                                               {"forwarded_ports", member_or_null(listing, "forwarded_ports")},
                                               {"entries", member_or_null(listing, "entries")}});
  }
  co_return control::ok_json(result);
}

}  // namespace

void install_port_hint_routes() {
  control::install_route_handlers({
      {control::keys::kGetVelkPortHints, &get_port_hints},
      {control::keys::kPostVelkPortHints, &post_port_hints},
  });
}

}  // namespace td::workspace
