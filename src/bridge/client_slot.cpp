#include "base/module_info.h"
#include "bridge/bridge.h"
#include "bridge/supervision_parts.h"

namespace td::bridge {

namespace {

BridgeClient fallback_client() {
  BridgeClient client{
      .is_alive = is_alive,
      .check_workspace_direct = [] { return nlohmann::json{{"ok", false}, {"error", base::kNotAvailable}}; },
      .send = [](const std::string& verb, const nlohmann::json& args) {
        return send_command_timeout(verb, args, std::chrono::milliseconds(5000));
      },
  };
  add_supervision_parts(client);
  return client;
}

}  // namespace

base::Slot<BridgeClient>& bridge_client() {
  static base::Slot<BridgeClient> slot(base::unavailable, fallback_client());
  return slot;
}
TD_LIST_SLOT(bridge, bridge_client);

}  // namespace td::bridge
