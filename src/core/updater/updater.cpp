#include "core/updater/updater.h"

#include "base/build_info.h"
#include "base/log.h"
#include "base/module_info.h"
#include "core/updater/release.h"

namespace td::updater {

base::Slot<Engine>& engine() {
  // One install point for the whole process: entry/ installs the real updater engine here.
  static base::Slot<Engine> slot(base::unavailable, Engine{
      .start_supervisor = [](const shell::AppHandle&, const std::string&) {},
      .identity_changed = [] {},
      .announce_update_after_relaunch =
          [](const shell::AppHandle&) { base::log("[app] after-update announcement: {}", base::kNotAvailable); },
      .save_editor_for_exit = [](const shell::AppHandle&) {},
      .on_check_now =
          [](const shell::AppHandle&, const nlohmann::json&) {
            base::log("[app] updater-check-now: {}", base::kNotAvailable);
          },
      .on_apply = [](const shell::AppHandle&,
                     const nlohmann::json&) { base::log("[app] updater-apply: {}", base::kNotAvailable); },
      .answer_command = [](std::string_view, const nlohmann::json&, const shell::AppHandle&)
          -> std::expected<nlohmann::json, std::string> { return std::unexpected(std::string(base::kNotAvailable)); },
  });
  return slot;
}
TD_LIST_SLOT(updater, engine);

std::string own_update_version(const std::string& version) {
  return own_update_version(version, linux_install_kind(), system_install_probe(), base::build_info().revision);
}

void start_supervisor(const shell::AppHandle& app, const std::string& version) {
  engine().get()->start_supervisor(app, version);
}
void identity_changed() { engine().get()->identity_changed(); }
void announce_update_after_relaunch(const shell::AppHandle& app) { engine().get()->announce_update_after_relaunch(app); }
void save_editor_for_exit(const shell::AppHandle& app) { engine().get()->save_editor_for_exit(app); }
void on_check_now(const shell::AppHandle& app, const nlohmann::json& payload) {
  engine().get()->on_check_now(app, payload);
}
void on_apply(const shell::AppHandle& app, const nlohmann::json& payload) { engine().get()->on_apply(app, payload); }
std::expected<nlohmann::json, std::string> answer_command(std::string_view name, const nlohmann::json& args,
                                                          const shell::AppHandle& app) {
  return engine().get()->answer_command(name, args, app);
}

}  // namespace td::updater
