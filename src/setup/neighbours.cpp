#include "setup/neighbours.h"

#include "base/module_info.h"
#include "bridge/bridge.h"
#include "setup/step_shots.h"
#include "workspace/exec/machine_queries.h"
#include "workspace/image/image_download.h"
#include "workspace/image/image_source.h"
#include "workspace/image/workspace_import.h"
#include "workspace/services/networking_mode.h"

namespace td::setup {

namespace {

std::string not_available() { return std::string(base::kNotAvailable); }

Neighbours fallbacks() {
  return Neighbours{
      .machine_registered = workspace::distro_registered_pub,
      .disk_check = workspace::install_disk_check,
      .prefetch_golden_image = workspace::prefetch_golden_image,
      .status_summary = workspace::status_summary,
      .last_import_raw = workspace::last_import_raw,
      .bridge_verb = bridge::send_command,
      .auth_intent_start = [](const shell::AppHandle&, bool, const std::string&)
          -> std::expected<nlohmann::json, std::string> { return std::unexpected(not_available()); },
      .signin_page_base = [] { return std::string(); },
      .open_in_browser_profile = [](const std::string&, const std::string&, const std::string&, bool)
          -> std::expected<void, std::string> { return std::unexpected(not_available()); },
      // Nobody measured it: neither yes nor no.
      .signin_callback_probe = [] { return telemetry::SigninReach::undetermined; },
      .live_networking_mode = workspace::live_networking_mode,
      .note_editor_loaded_on_mirrored = [] {},
      .capture_step_shot = [](const shell::AppHandle& app, std::uint32_t number, const std::string& id,
                              const std::string& status) { return capture_step_shot(app, number, id, status); },
  };
}

}  // namespace

base::Slot<Neighbours>& neighbours() {
  static base::Slot<Neighbours> slot(base::unavailable, fallbacks());
  return slot;
}
TD_LIST_SLOT(setup, neighbours);

}  // namespace td::setup
