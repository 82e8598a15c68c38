#include "base/module_info.h"
#include "core/bridge/bridge.h"

namespace td::bridge {

namespace {

// The direct API's own members are real here; what installs, launches or finds the app and the
// workspace's ping need the libraries above and are installed from the program's wiring.
BridgeClient fallback_client() {
  return BridgeClient{
      .is_alive = is_alive,
      .installed = [] { return false; },
      .installed_version = [] { return std::optional<std::string>(); },
      .process_running = [] { return false; },
      .install_latest = []() -> std::expected<std::optional<std::string>, std::string> {
        return std::unexpected(std::string(base::kNotAvailable));
      },
      .start_hidden = []() -> std::expected<void, std::string> {
        return std::unexpected(std::string(base::kNotAvailable));
      },
      .check_workspace_direct = []() -> std::expected<nlohmann::json, BridgeRefusal> {
        return std::unexpected(BridgeRefusal{BridgeRefusalCode::no_workspace_reach, std::string(base::kNotAvailable)});
      },
      .send = [](const std::string& verb, const nlohmann::json& args) {
        return send_command_timeout(verb, args, std::chrono::milliseconds(5000));
      },
  };
}

}  // namespace

base::Slot<BridgeClient>& bridge_client() {
  // One install point for the whole process: entry/ installs the real bridge client here.
  static base::Slot<BridgeClient> slot(base::unavailable, fallback_client());
  return slot;
}
TD_LIST_SLOT(bridge, bridge_client);

}  // namespace td::bridge
