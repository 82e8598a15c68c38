#include <chrono>

#include "base/log.h"
#include "base/permission_mirror.h"
#include "core/bridge/bridge.h"
#include "cloud/json_text.h"
#include "cloud/permissions.h"

// The page's decisions on mirrored approval requests go to the bridge app, which applies them and
// closes its prompts everywhere; nothing is decided here.

namespace td::cloud {

namespace {

bool blanket(const std::string& decision) {
  return decision == "allow_1h" || decision == "allow_24h" || decision == "bypass_while_running";
}

}  // namespace

RelayedDecision relayed_decision(const std::string& id, const std::string& decision) {
  RelayedDecision out{decision == "bypass" ? std::string("bypass_while_running") : decision, id};
  // A blanket grant for a request of this computer covers more than that one request: the bridge
  // app takes it without an id.
  if (blanket(out.decision) && !id.starts_with("remote:")) out.sent_id.reset();
  return out;
}

nlohmann::json resolve_permission_detail(const std::string& id, std::string decision) {
  const RelayedDecision relay = relayed_decision(id, decision);
  const bridge::Reply reply = bridge::permission_resolve(relay.sent_id, relay.decision);
  if (!reply) {
    base::log("[permission] relay {} (id={}) FAILED: {}", relay.decision, id, reply.error());
    return {{"applied", ""}, {"error", reply.error()}, {"errorCode", "unreachable"}, {"relayed", false}};
  }
  const std::string applied = json_text(*reply, "applied");
  const std::string code = json_text(*reply, "errorCode");
  base::permission_mirror_remove(id);
  permission_taskbar_sync();
  base::log("[permission] relayed {} (id={}, sent_id={}) -> applied={}{}", relay.decision, id,
            relay.sent_id.value_or("<none: local blanket>"), applied.empty() ? "?" : applied,
            code.empty() ? std::string() : " errorCode=" + code);
  return {{"applied", applied}, {"errorCode", code}, {"relayed", true}};
}

bool resolve_permission(const std::string& id, const std::string& decision) {
  return resolve_permission_detail(id, decision)["relayed"].get<bool>();
}

bool permission_taskbar_sync() { return base::permission_mirror_size() > 0; }

std::string permission_request_id(const nlohmann::json& body, const base::Clock& clock) {
  if (body.is_object()) {
    const auto it = body.find("id");
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  const auto since = clock.wall_now().time_since_epoch();
  const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return "perm-" + std::to_string(nanos);
}

}  // namespace td::cloud
