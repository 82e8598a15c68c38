#include "control/port_routes.h"

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "base/port_config.h"
#include "base/port_map.h"
#include "net/loopback_listen.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/dock_wire.h"
#include "control/route_keys.h"

namespace td::control::routes {
namespace {

constexpr std::string_view kWidgetDescription =
    "A Tessaren widget's server (the small live panels in the title bar), running inside the workspace.";

// A JSON integer from 0 up, cut to its low 16 bits (70000 is 4464); anything else is absent.
std::optional<std::uint16_t> port_member(const nlohmann::json& body, std::string_view name) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(name);
  if (it == body.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFF);
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint16_t>(it->get<std::int64_t>() & 0xFFFF);
  }
  return std::nullopt;
}

}  // namespace

void install_port_routes(const DockWire& wire) {
  install_route_handlers({{keys::kGetPortsAll, bind_route(&get_ports_all, wire)}});
}

boost::asio::awaitable<DispatchResult> get_ports(RouteCall&) {
  base::PortConfig ports = base::get_runtime_ports();
  co_return ok_json({
      {"_hints",
       {{"note",
         "The 4 editable PortConfig values. For the FULL live picture (every host + workspace port TD has bound, "
         "with status), use GET /ports/all."},
        {"related", {"/ports/all", "/health", "/cdp-info"}}}},
      {"cdp", ports.cdp},
      {"code_server", ports.code_server},
      {"control", ports.control},
      {"hostname", ports.hostname},
      {"ok", true},
      {"proxy", ports.proxy},
  });
}

// Bound to the dock wire install_port_routes is handed: the widgets' ports come from the dock.
boost::asio::awaitable<DispatchResult> get_ports_all(const DockWire& wire, RouteCall& call) {
  base::PortMapRead read = co_await base::port_map().get()->all_detail();
  nlohmann::json map = read ? std::move(*read) : read.error().answer();
  std::string action = "widgets";
  nlohmann::json args = {{"op", "list"}};
  nlohmann::json widgets = co_await wire.command(call.app, action, args, std::chrono::seconds(4));
  label_widget_ports(map, widgets);
  if (map.is_object()) {
    map["_hints"] = {
        {"note",
         "Live, dynamic. frontend = TD host ports (3 editable via PortConfig); backend = workspace ports read from "
         "/proc/net/tcp each call. mirrored = does the workspace's code-server answer on the shared localhost. "
         "_explain has user-facing copy."},
        {"related", {"/ports", "/health"}}};
  }
  co_return ok_json(map);
}

boost::asio::awaitable<DispatchResult> post_ports_check(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  std::uint16_t port = port_member(*body, "port").value_or(0);
  // Both loopback families, as our servers bind them; the sockets close at once.
  bool available = net::loopback_port_free(port).has_value();
  co_return ok_json({{"available", available}, {"in_use", !available}, {"ok", true}, {"port", port}});
}

boost::asio::awaitable<DispatchResult> post_ports_set(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  // The page command set_ports takes the same members the same way.
  auto next = base::PortConfig::load_from_disk().with_members(*body);
  if (!next) co_return ok_json({{"error", next.error()}, {"ok", false}});
  if (auto written = next->save(); !written) co_return ok_json({{"error", written.error()}, {"ok", false}});
  base::log("[ports] saved via /ports/set: code_server={} proxy={} control={} cdp={} host={} (applies next launch)",
            next->code_server, next->proxy, next->control, next->cdp, next->hostname);
  co_return ok_json({{"applies", "next launch"}, {"ok", true}});
}

namespace {

std::optional<std::uint64_t> whole_port(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

void label_widget_ports(nlohmann::json& port_map, const nlohmann::json& widgets_reply) {
  if (!widgets_reply.is_object()) return;
  const nlohmann::json* holder = &widgets_reply;
  if (auto data = widgets_reply.find("data"); data != widgets_reply.end()) holder = &*data;
  if (!holder->is_object()) return;
  auto list = holder->find("widgets");
  if (list == holder->end() || !list->is_array()) return;

  std::map<std::uint64_t, std::string> names;
  for (const nlohmann::json& widget : *list) {
    if (!widget.is_object()) continue;
    auto status = widget.find("status");
    if (status == widget.end() || !status->is_string() || *status == "closed") continue;
    auto port = widget.find("port");
    if (port == widget.end()) continue;
    auto number = whole_port(*port);
    if (!number) continue;
    auto name = widget.find("name");
    names[*number] = name != widget.end() && name->is_string() ? name->get<std::string>() : "widget";
  }

  if (!port_map.is_object()) return;
  auto backend = port_map.find("backend");
  if (backend == port_map.end() || !backend->is_array()) return;
  for (nlohmann::json& entry : *backend) {
    if (!entry.is_object()) continue;
    auto service = entry.find("service");
    if (service == entry.end() || !service->is_string()) continue;
    const std::string& text = service->get_ref<const std::string&>();
    if (text != "Unknown service" && !text.starts_with("Widget: ")) continue;
    auto port = entry.find("port");
    if (port == entry.end()) continue;
    auto number = whole_port(*port);
    if (!number) continue;
    auto found = names.find(*number);
    if (found == names.end()) continue;
    entry["service"] = "Widget: " + found->second;
    entry["description"] = kWidgetDescription;
  }
}

}  // namespace td::control::routes
