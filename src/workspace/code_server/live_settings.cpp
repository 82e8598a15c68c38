#include "workspace/code_server/live_settings.h"

#include <chrono>

#include "base/log.h"
#include "base/tasks.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/extension_ports.h"

namespace td::workspace {

using nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kPushLimit{4000};

// One setting into the running editor: the extension's answer's `value`, or null.
json push_one(const ExtensionPeers& peers, std::uint16_t port, const std::string& name, const json& value) {
  ExtensionExchange exchange;
  exchange.method = "POST";
  exchange.port = port;
  exchange.path = "/config";
  exchange.json_body = json{{"key", name}, {"value", value}}.dump(-1, ' ', false, json::error_handler_t::replace);
  exchange.total_limit = kPushLimit;
  auto answer = extension_exchange(peers, exchange);
  if (!answer || answer->status < 200 || answer->status >= 300) return nullptr;
  const json body = json::parse(answer->body, nullptr, false);
  if (!body.is_object() || !body.contains("value")) return nullptr;
  return body["value"];
}

}  // namespace

std::vector<std::string> live_setting_names(const json& report, const json& settings) {
  const json* source = nullptr;
  if (report.is_object() && report.contains("changed") && report["changed"].is_object()) {
    source = &report["changed"];
  } else if (settings.is_object()) {
    source = &settings;
  }
  std::vector<std::string> names;
  if (!source) return names;
  // Objects keep their members in ascending name order.
  for (const auto& [name, value] : source->items()) {
    if (settings.is_object() && settings.contains(name)) names.push_back(name);
  }
  return names;
}

boost::asio::awaitable<json> push_vscode_settings_live(const ExtensionPeers& peers, control::SharedApp, json report,
                                                       json settings) {
  const auto names = live_setting_names(report, settings);
  json pushed = json::object();
  if (!names.empty()) {
    // One after the other, never in parallel: the editor applies them in order.
    auto push_all = [&peers, names, settings]() {
      json out = json::object();
      const std::uint16_t port = velk_vscode_port();
      for (const auto& name : names) out[name] = push_one(peers, port, name, settings[name]);
      return out;
    };
    pushed = co_await base::post_blocking(std::string("vscode settings live push"), push_all);
  }
  base::log("[control] vscode settings pushed live: {}", pushed.dump(-1, ' ', false, json::error_handler_t::replace));
  co_return pushed;
}

}  // namespace td::workspace
