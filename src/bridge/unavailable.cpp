#include "bridge/bridge.h"

#include "base/log.h"
#include "base/module_info.h"

// The companion bridge app's client is not part of this build: nothing is supervised or
// released, the app's version is unknown, and an installer run only says so.

namespace td::bridge {

void start_supervision(const shell::AppHandle&) {
  base::log("[app] companion-app supervision: {}", base::kNotAvailable);
}

void show_window_on_launch(const shell::AppHandle&) {
  base::log("[app] companion-app window at launch: {}", base::kNotAvailable);
}

std::optional<std::string> version() { return std::nullopt; }

std::expected<nlohmann::json, std::string> send_command(const std::string& verb, const nlohmann::json& args) {
  return bridge_client().get()->send(verb, args);
}

void release_blocking() {}

base::Slot<BridgeClient>& bridge_client() {
  static base::Slot<BridgeClient> slot(base::unavailable, BridgeClient{
      .is_alive = [] { return false; },
      .installed = [] { return false; },
      .installed_version = [] { return std::optional<std::string>(); },
      .process_running = [] { return false; },
      .install_latest = []() -> std::expected<std::optional<std::string>, std::string> {
        return std::unexpected(std::string(base::kNotAvailable));
      },
      .start_hidden = []() -> std::expected<void, std::string> { return std::unexpected(std::string(base::kNotAvailable)); },
      .check_workspace_direct = [] { return nlohmann::json{{"ok", false}, {"error", base::kNotAvailable}}; },
      .send = [](const std::string&, const nlohmann::json&) -> std::expected<nlohmann::json, std::string> {
        return std::unexpected(std::string(base::kNotAvailable));
      },
  });
  return slot;
}
TD_LIST_SLOT(bridge, bridge_client);

int run_installer_check(std::span<const std::string>) {
  base::log("[vb-check] the companion installer check is {}", base::kNotAvailable);
  return 0;
}

}  // namespace td::bridge
