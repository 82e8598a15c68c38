#include "bridge/bridge.h"

#include "base/log.h"
#include "base/module_info.h"
#include "bridge/supervision_parts.h"

// Installing, launching and updating the companion bridge app are not part of this build: the
// app is never installed or started from here, its window is not shown at launch, and an
// installer run only says so.

namespace td::bridge {

void show_window_on_launch(const shell::AppHandle&) {
  base::log("[app] companion-app window at launch: {}", base::kNotAvailable);
}

void add_supervision_parts(BridgeClient& client) {
  client.installed = [] { return false; };
  client.installed_version = [] { return std::optional<std::string>(); };
  client.process_running = [] { return false; };
  client.install_latest = []() -> std::expected<std::optional<std::string>, std::string> {
    return std::unexpected(std::string(base::kNotAvailable));
  };
  client.start_hidden = []() -> std::expected<void, std::string> {
    return std::unexpected(std::string(base::kNotAvailable));
  };
}

int run_installer_check(std::span<const std::string>) {
  base::log("[vb-check] the companion installer check is {}", base::kNotAvailable);
  return 0;
}

}  // namespace td::bridge
