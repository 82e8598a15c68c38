#include "setup/setup.h"

#include "base/log.h"
#include "base/module_info.h"
#include "base/process_stores.h"

// Set-up is not part of this build: its commands answer "not available in this build", there is
// no first-run intro, so a second start brings the main window forward, and the set-up tasks say
// once that they are not available.

namespace td::setup {
namespace {

void not_started(std::string_view what) { base::log("[app] {}: {}", what, base::kNotAvailable); }

}  // namespace

base::Slot<Commands>& commands() {
  static base::Slot<Commands> slot(std::make_shared<const Commands>(Commands{
      .answer = [](std::string_view, const nlohmann::json&, const shell::AppHandle&) -> Answer {
        return std::unexpected(std::string(base::kNotAvailable));
      },
  }));
  return slot;
}

std::optional<std::string> foreground_target(const shell::AppHandle& app) {
  return base::main_window_label(app->window_labels());
}

bool is_first_run() { return false; }

void start_skills_keeper(const shell::AppHandle&) { not_started("skills keeper"); }
void start_launch_tasks(const shell::AppHandle&) { not_started("launch-time set-up tasks"); }
void start_post_reboot_resume(const shell::AppHandle&) { not_started("post-reboot resume"); }

void on_workspace_check_updates(const shell::AppHandle&, const nlohmann::json&) {
  not_started("workspace-check-updates");
}
void on_workspace_apply_updates(const shell::AppHandle&, const nlohmann::json&) {
  not_started("workspace-apply-updates");
}

}  // namespace td::setup
