#include "agents/harness/host_app.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/harness/memory.h"
#include "agents/harness/oracle.h"
#include "base/log.h"
#include "core/bridge/bridge.h"

namespace td::agents::harness {
namespace {

using nlohmann::json;

constexpr auto kVerbLimit = std::chrono::milliseconds(12000);

HostAppState not_here_yet(const Provider& p) {
  return {false, false, false, fmt::format("{} Bridge is not on this desktop yet; Install sets it up", p.display)};
}

}  // namespace

BridgeVerb bridge_verb() {
  return [](const std::string& verb, const json& args, std::chrono::milliseconds limit) {
    return bridge::send_verb_timeout(verb, args, limit);
  };
}

bool is_unknown_verb_text(std::string_view text) {
  return text.find("Unknown verb") != std::string_view::npos ||
         text.find("Unknown desktop command") != std::string_view::npos ||
         text.find("Unknown command") != std::string_view::npos;
}

void note_unknown_verb(Memory& memory, std::string_view id, base::Clock& clock) {
  {
    auto& unknown = memory.host_app.unknown;
    std::lock_guard lock(unknown.mutex);
    std::erase_if(unknown.value, [&](const auto& e) { return e.first == id; });
    unknown.value.emplace_back(std::string(id), clock.now());
  }
  base::log("[agents] Velk Bridge does not know {}_readiness (no {} bridge): not asking again for 15 minutes", id, id);
}

bool unknown_verb_recent(Memory& memory, std::string_view id, base::Clock& clock) {
  auto& unknown = memory.host_app.unknown;
  const auto now = clock.now();
  std::lock_guard lock(unknown.mutex);
  return std::ranges::any_of(unknown.value, [&](const auto& e) {
    return e.first == id && std::chrono::duration_cast<std::chrono::seconds>(now - e.second).count() < 900;
  });
}

void forget_unknown_verb(Memory& memory, std::string_view id) {
  auto& unknown = memory.host_app.unknown;
  std::lock_guard lock(unknown.mutex);
  std::erase_if(unknown.value, [&](const auto& e) { return e.first == id; });
}

HostAppState host_app_state(Memory& memory, const Provider& p, const BridgeVerb& send, base::Clock& clock) {
  const std::string& id = p.host_app;
  if (unknown_verb_recent(memory, id, clock)) return not_here_yet(p);
  const auto readiness = send(id + "_readiness", json::object(), kVerbLimit);
  if (!readiness) {
    if (is_unknown_verb_text(readiness.error())) {
      note_unknown_verb(memory, id, clock);
      return not_here_yet(p);
    }
    return {false, false, false,
            fmt::format("{} needs Velk Bridge, which is not running (start the Velk Bridge app)", p.display)};
  }
  const json& ready = *readiness;
  const bool has_installed = ready.is_object() && ready.contains("hostAppInstalled");
  if (is_unknown_verb_text(ready.dump(-1, ' ', false, json::error_handler_t::replace)) && !has_installed) {
    note_unknown_verb(memory, id, clock);
    return not_here_yet(p);
  }
  if (ready.is_object() && ready.contains("_hint") && ready["_hint"].is_string() &&
      ready["_hint"].get_ref<const std::string&>().starts_with("Unknown verb")) {
    return not_here_yet(p);
  }
  const bool installed = ready.is_object() && ready.value("hostAppInstalled", json()) == json(true);
  const bool running = ready.is_object() && ready.value("hostAppRunning", json()) == json(true);
  if (!installed) return {false, false, false, fmt::format("{} is not installed on this desktop", p.display)};
  const auto status = send(id + "_status", json::object(), kVerbLimit);
  const bool bound = status && status->is_object() && status->value("webhookBound", json()) == json(true);
  std::string detail = bound ? fmt::format("connected: Velk can talk to {}", p.display)
                             : fmt::format("{} is installed but its Velk Bridge webhook is not bound yet", p.display);
  if (bound && !running) detail += " (app not running; Open starts it)";
  return {true, running, bound, std::move(detail)};
}

HostAppState host_app_state_cached(Memory& memory, const Provider& p, const BridgeVerb& send, base::Clock& clock) {
  auto& cache = memory.host_app.cache;
  {
    const auto now = clock.now();
    std::lock_guard lock(cache.mutex);
    for (const auto& [key, entry] : cache.value) {
      if (key == p.key && now - entry.first < std::chrono::seconds(30)) return entry.second;
    }
  }
  HostAppState fresh = host_app_state(memory, p, send, clock);
  std::lock_guard lock(cache.mutex);
  std::erase_if(cache.value, [&](const auto& e) { return e.first == p.key; });
  cache.value.push_back({p.key, {clock.now(), fresh}});
  return fresh;
}

}  // namespace td::agents::harness
