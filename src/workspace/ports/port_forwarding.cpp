#include "workspace/ports/port_forwarding.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/log.h"
#include "workspace/ports/host_forwarder.h"

namespace td::workspace {
namespace {

using nlohmann::json;

constexpr std::int64_t kLongestTtlSeconds = 3600;

// The two maps, each behind its own lock. Where both are needed the forwarders' lock is taken
// first; neither is held across a network wait.
using ForwardMap = base::Guarded<std::map<std::uint16_t, std::shared_ptr<HostForwarder>>>;
ForwardMap& forward_map() {
  // The ports of this computer are one per process, so one map of their forwarders.
  static ForwardMap map;
  return map;
}

using Registry = base::Guarded<std::map<std::uint16_t, PortRegistration>>;
Registry& registry() {
  // The ports of this computer are one per process, so one map of their registrations.
  static Registry map;
  return map;
}

std::string text_member(const json& body, std::string_view name) {
  if (!body.is_object()) return {};
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optional_text(const json& body, std::string_view name) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A JSON integer from 0 up, at most an hour; anything else (negative, fractional, text) is none.
std::optional<std::uint64_t> time_to_live(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("ttl_seconds");
  if (it == body.end()) return std::nullopt;
  if (it->is_number_unsigned()) return std::min<std::uint64_t>(it->get<std::uint64_t>(), kLongestTtlSeconds);
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return std::min<std::int64_t>(it->get<std::int64_t>(), kLongestTtlSeconds);
  }
  return std::nullopt;
}

std::uint64_t now_seconds(const base::Clock& clock) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

json or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }
json or_null(const std::optional<std::uint64_t>& number) { return number ? json(*number) : json(nullptr); }

std::expected<json, PortForwardRefusal> register_port(std::uint16_t port, const json& body, const base::Clock& clock) {
  PortRegistration record;
  record.name = text_member(body, "name");
  record.reason = text_member(body, "reason");
  if (record.name.empty() || record.reason.empty()) {
    return std::unexpected(
        PortForwardRefusal{PortForwardRefusalCode::missing_name_or_reason, "register requires 'name' and 'reason'"});
  }
  record.expose = optional_text(body, "expose").value_or("external");
  if (record.expose != "internal" && record.expose != "external" && record.expose != "either") {
    return std::unexpected(
        PortForwardRefusal{PortForwardRefusalCode::bad_expose, "expose must be 'internal', 'external', or 'either'"});
  }
  record.source = optional_text(body, "source");
  record.client_url_hint = optional_text(body, "client_url_hint");
  const auto ttl = time_to_live(body);
  record.registered_at = now_seconds(clock);
  if (ttl) record.expires_at = record.registered_at + *ttl;

  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (auto existing = reg.value.find(port); existing != reg.value.end()) {
      return json{{"ok", true},
              {"status", "already_registered"},
              {"port", port},
              {"name", existing->second.name},
              {"reason", existing->second.reason},
              {"expose", existing->second.expose}};
    }
    reg.value.emplace(port, record);
  }

  const bool internal = record.expose == "internal";
  const bool proxy = !internal && ensure_proxy_running(port);
  base::log("[port-fwd] registered :{} as '{}' ({}, expose={}, proxy={})", port, record.name,
            record.source.value_or("?"), record.expose, proxy);
  return json{{"ok", true},
          {"status", "registered"},
          {"port", port},
          {"exposed_via", internal ? "internal" : "external"},
          {"host_url", internal ? json(nullptr) : json(fmt::format("http://localhost:{}", port))},
          {"proxy_url", fmt::format("/proxy/{}/", port)},
          {"expires_at", or_null(record.expires_at)}};
}

json unregister_port(std::uint16_t port) {
  bool had_registration = false;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    had_registration = reg.value.erase(port) > 0;
  }
  const bool had_proxy = stop_proxy(port);
  base::log("[port-fwd] unregistered :{} (reg={}, proxy={})", port, had_registration, had_proxy);
  return {{"ok", true},
          {"status", "unregistered"},
          {"port", port},
          {"had_registration", had_registration},
          {"had_proxy", had_proxy}};
}

json open_port(std::uint16_t port) {
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (auto existing = reg.value.find(port); existing != reg.value.end() && existing->second.expose == "internal") {
      return {{"ok", true}, {"status", "internal_registered_no_proxy"}, {"port", port}, {"name", existing->second.name}};
    }
  }
  if (!ensure_proxy_running(port)) return {{"ok", true}, {"status", "already_forwarded"}, {"port", port}};
  base::log("[port-fwd] Container port {} opened, creating host proxy", port);
  return {{"ok", true},
          {"status", "proxy_created"},
          {"port", port},
          {"host_url", fmt::format("http://localhost:{}", port)}};
}

json close_port(std::uint16_t port) {
  if (!stop_proxy(port)) return {{"ok", true}, {"status", "not_forwarded"}, {"port", port}};
  base::log("[port-fwd] Container port {} closed, proxy removed", port);
  return {{"ok", true}, {"status", "proxy_removed"}, {"port", port}};
}

}  // namespace

std::expected<json, PortForwardRefusal> port_forward(std::uint16_t port, std::string_view action, const json& body,
                                                     const base::Clock& clock) {
  if (action == "register") return register_port(port, body, clock);
  if (action == "unregister") return unregister_port(port);
  if (action == "open") return open_port(port);
  if (action == "close") return close_port(port);
  return std::unexpected(PortForwardRefusal{
      PortForwardRefusalCode::unknown_action,
      fmt::format("unknown action '{}', use 'register' | 'unregister' | 'open' | 'close'", action)});
}

json handle_port_forward(std::uint16_t port, std::string_view action, const json& body, const base::Clock& clock) {
  auto outcome = port_forward(port, action, body, clock);
  return outcome ? std::move(*outcome) : outcome.error().answer();
}

json list_forwarded_ports() {
  ForwardMap& map = forward_map();
  Registry& reg = registry();
  std::lock_guard forwarders_lock(map.mutex);
  std::lock_guard registry_lock(reg.mutex);

  std::set<std::uint16_t> ports;
  json forwarded = json::array();
  for (const auto& [port, forwarder] : map.value) {
    ports.insert(port);
    forwarded.push_back(port);
  }
  for (const auto& [port, record] : reg.value) ports.insert(port);

  json entries = json::array();
  for (std::uint16_t port : ports) {
    const bool has_proxy = map.value.contains(port);
    auto record = reg.value.find(port);
    if (record == reg.value.end()) {
      entries.push_back({{"port", port},
                         {"has_proxy", true},
                         {"registered", false},
                         {"name", nullptr},
                         {"reason", "unregistered: watcher fallback (likely VS Code extension OAuth callback)"},
                         {"expose", "external"},
                         {"source", "watcher"}});
      continue;
    }
    const PortRegistration& r = record->second;
    entries.push_back({{"port", port},
                       {"has_proxy", has_proxy},
                       {"registered", true},
                       {"name", r.name},
                       {"reason", r.reason},
                       {"expose", r.expose},
                       {"source", or_null(r.source)},
                       {"registered_at", r.registered_at},
                       {"expires_at", or_null(r.expires_at)},
                       {"client_url_hint", or_null(r.client_url_hint)}});
  }
  return {{"ok", true}, {"forwarded_ports", forwarded}, {"count", forwarded.size()}, {"entries", entries}};
}

bool ensure_proxy_running(std::uint16_t port) {
  ForwardMap& map = forward_map();
  std::lock_guard lock(map.mutex);
  if (map.value.contains(port)) return false;
  // A forwarder that ends by itself takes its own entry out, so that a later "open" starts a new
  // one; an entry that already names a newer forwarder stays.
  map.value[port] = HostForwarder::start(port, [port](std::uint64_t id) {
    ForwardMap& map = forward_map();
    std::lock_guard lock(map.mutex);
    if (auto it = map.value.find(port); it != map.value.end() && it->second->id() == id) {
      map.value.erase(it);
    }
  });
  return true;
}

bool stop_proxy(std::uint16_t port) {
  std::shared_ptr<HostForwarder> forwarder;
  {
    ForwardMap& map = forward_map();
    std::lock_guard lock(map.mutex);
    auto it = map.value.find(port);
    if (it == map.value.end()) return false;
    forwarder = std::move(it->second);
    map.value.erase(it);
  }
  forwarder->stop();
  return true;
}

void reset_port_forwarding() {
  std::vector<std::uint16_t> ports;
  {
    ForwardMap& map = forward_map();
    std::lock_guard lock(map.mutex);
    for (const auto& [port, forwarder] : map.value) ports.push_back(port);
  }
  for (std::uint16_t port : ports) stop_proxy(port);
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.value.clear();
}

}  // namespace td::workspace
