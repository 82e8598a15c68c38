#include "desktop/desktop.h"

#include "base/log.h"
#include "base/module_info.h"

// The desktop shell integration is not part of this build: its services say so once when they
// would start, its calls answer "not available in this build", and the window's geometry is
// neither restored nor saved.

namespace td::desktop {
namespace {

void not_started(std::string_view what) { base::log("[app] {}: {}", what, base::kNotAvailable); }

Answer not_available() { return std::unexpected(std::string(base::kNotAvailable)); }

}  // namespace

void start_launch_policy_watch(const shell::AppHandle&) { not_started("start-at-login watch"); }
void start_host_setup(const shell::AppHandle&) { not_started("host preparation"); }
Answer host_setup_apply(const shell::AppHandle&) { return not_available(); }
Answer host_setup_check() { return not_available(); }
void start_launcher_pins(const shell::AppHandle&) { not_started("launcher pins"); }
std::expected<void, std::string> install_tray(const shell::AppHandle&) {
  return std::unexpected(std::string(base::kNotAvailable));
}

std::expected<PlacementDecision, std::string> decide_placement(const shell::AppHandle&) {
  return std::unexpected(std::string(base::kNotAvailable));
}
void note_restore_delta(int, int) {}
void note_window_change(const shell::AppHandle&) {}
void save_window_state(const shell::AppHandle&) {}
void start_window_state_saver(const shell::AppHandle&, const std::shared_ptr<shell::Window>&) {}

}  // namespace td::desktop
