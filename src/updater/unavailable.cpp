#include "updater/updater.h"

#include "base/log.h"
#include "base/module_info.h"

// The updater is not part of this build: this build's version is the application's own, nothing
// is checked or installed, and the editor is left as it is at exit.

namespace td::updater {

std::string own_update_version(const std::string& version) { return version; }

void start_supervisor(const shell::AppHandle&, const std::string&) {}

void identity_changed() {}

void announce_update_after_relaunch(const shell::AppHandle&) {
  base::log("[app] after-update announcement: {}", base::kNotAvailable);
}

void save_editor_for_exit(const shell::AppHandle&) {}

void on_check_now(const shell::AppHandle&, const nlohmann::json&) {
  base::log("[app] updater-check-now: {}", base::kNotAvailable);
}

void on_apply(const shell::AppHandle&, const nlohmann::json&) {
  base::log("[app] updater-apply: {}", base::kNotAvailable);
}

std::expected<nlohmann::json, std::string> answer_command(std::string_view, const nlohmann::json&,
                                                          const shell::AppHandle&) {
  return std::unexpected(std::string(base::kNotAvailable));
}

}  // namespace td::updater
