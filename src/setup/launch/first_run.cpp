#include "setup/launch/first_run.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/process_stores.h"
#include "core/setup/store/derived_state.h"
#include "shell/app_shell.h"

namespace td::setup {

bool intro_done() {
  std::error_code ec;
  return std::filesystem::exists(base::dirs_path_pub("first-run-intro-done"), ec);
}

void set_intro_done() {
  if (auto written = base::write_file_atomic(base::dirs_path_pub("first-run-intro-done"), "1", 0644); !written) {
    base::log("[first-run] could not write the intro-done marker: {}", written.error());
  }
}

void first_run_skip() {
  set_intro_done();
  base::log("[first-run] intro dismissed by the user");
}

bool first_run_intro_active() { return false; }

bool is_first_run(const base::Clock& clock) {
  if (const char* forced = std::getenv("TD_FORCE_FIRST_RUN"); forced && std::string_view(forced) == "1") {
    base::log("[first-run] TD_FORCE_FIRST_RUN=1, showing the intro on demand");
    return true;
  }
  std::error_code ec;
  if (std::filesystem::exists(base::dirs_path_pub("wsl-rebuild-pending.flag"), ec)) {
    base::log("[first-run] post-virgin-reset restart, showing the intro regardless of the derived state");
    return true;
  }
  if (derived_setup_state_wsl(clock) == "complete") return false;
  return !intro_done();
}

std::optional<std::string> foreground_target(const shell::AppHandle& app) {
  return base::main_window_label(app->window_labels());
}

}  // namespace td::setup
