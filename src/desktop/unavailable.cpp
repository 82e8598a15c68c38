#include "desktop/desktop.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/module_info.h"

// The desktop tools and the desktop shell integration are not part of this build: the services
// say so once when they would start, the calls answer "not available in this build", and the
// window's geometry is neither restored nor saved.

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

void start_annotate_hotkeys(const shell::AppHandle&) { not_started("annotate hotkeys"); }
Answer annotate_hotkey_status() { return not_available(); }
Answer annotate_hotkey_set(bool) { return not_available(); }
Answer dictate_toggle(const shell::AppHandle&, bool) { return not_available(); }

Answer answer_command(std::string_view, const nlohmann::json&, const shell::AppHandle&) { return not_available(); }

base::Slot<Tools>& tools() {
  static base::Slot<Tools> slot(base::unavailable, Tools{
      .save_annotate_bar = [](std::optional<std::string>, std::optional<std::string>, std::optional<std::string>) {},
      .clipboard_helper_main =
          [](std::span<const std::string>) {
            fmt::print(stderr, "clipboard helper is {}\n", base::kNotAvailable);
            return 1;
          },
  });
  return slot;
}
TD_LIST_SLOT(desktop, tools);

}  // namespace td::desktop
