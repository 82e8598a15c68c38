#include <cstdlib>

#include "base/log.h"
#include "base/module_info.h"
#include "core/desktop/desktop.h"

namespace td::desktop {
namespace {

void not_started(std::string_view what) { base::log("[app] {}: {}", what, base::kNotAvailable); }

Answer not_available() { return std::unexpected(std::string(base::kNotAvailable)); }

}  // namespace

// Until the parts are installed the services say so once when they would start, their calls
// answer "not available in this build", the window's geometry is neither restored nor saved,
// and Quit ends the run at once.
base::Slot<ShellParts>& shell_parts() {
  // One install point for the whole process: entry/ installs the real shell parts here.
  static base::Slot<ShellParts> slot(base::unavailable, ShellParts{
      .start_launch_policy_watch = [](const shell::AppHandle&) { not_started("start-at-login watch"); },
      .set_launch_on_boot_by_user = [](bool) { not_started("start-at-login policy"); },
      .launch_on_boot_sync = [](bool) {
        return nlohmann::json{{"enabled", false}, {"note", base::kNotAvailable}, {"source", "default"}};
      },
      .start_host_setup = [](const shell::AppHandle&) { not_started("host preparation"); },
      .host_setup_apply = [](const shell::AppHandle&) { return not_available(); },
      .host_setup_check = [] { return not_available(); },
      .start_launcher_pins = [](const shell::AppHandle&) { not_started("launcher pins"); },
      .install_tray = [](const shell::AppHandle&) -> std::expected<void, std::string> {
        return std::unexpected(std::string(base::kNotAvailable));
      },
      .tray_host_present = [] { return false; },
      .quit_app = [](const shell::AppHandle& app) {
        if (app) app->exit(0);
      },
      .decide_placement = [](const shell::AppHandle&) -> std::expected<PlacementDecision, std::string> {
        return std::unexpected(std::string(base::kNotAvailable));
      },
      .note_restore_delta = [](int, int) {},
      .note_window_change = [](const shell::AppHandle&) {},
      .save_window_state = [](const shell::AppHandle&) {},
      .start_window_state_saver = [](const shell::AppHandle&, const std::shared_ptr<shell::Window>&) {},
  });
  return slot;
}
TD_LIST_SLOT(desktop, shell_parts);

void start_launch_policy_watch(const shell::AppHandle& app) { shell_parts().get()->start_launch_policy_watch(app); }
void set_launch_on_boot_by_user(bool on) { shell_parts().get()->set_launch_on_boot_by_user(on); }
nlohmann::json launch_on_boot_sync(bool stored) { return shell_parts().get()->launch_on_boot_sync(stored); }
void start_host_setup(const shell::AppHandle& app) { shell_parts().get()->start_host_setup(app); }
Answer host_setup_apply(const shell::AppHandle& app) { return shell_parts().get()->host_setup_apply(app); }
Answer host_setup_check() { return shell_parts().get()->host_setup_check(); }
void start_launcher_pins(const shell::AppHandle& app) { shell_parts().get()->start_launcher_pins(app); }
std::expected<void, std::string> install_tray(const shell::AppHandle& app) { return shell_parts().get()->install_tray(app); }
bool tray_host_present() { return shell_parts().get()->tray_host_present(); }
void quit_app(const shell::AppHandle& app) { shell_parts().get()->quit_app(app); }

std::expected<PlacementDecision, std::string> decide_placement(const shell::AppHandle& app) {
  return shell_parts().get()->decide_placement(app);
}
void note_restore_delta(int width_delta, int height_delta) {
  shell_parts().get()->note_restore_delta(width_delta, height_delta);
}
void note_window_change(const shell::AppHandle& app) { shell_parts().get()->note_window_change(app); }
void save_window_state(const shell::AppHandle& app) { shell_parts().get()->save_window_state(app); }
void start_window_state_saver(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window) {
  shell_parts().get()->start_window_state_saver(app, window);
}

}  // namespace td::desktop
