#pragma once

// Services of other subsystems that the application's own commands, window events and
// shortcuts call. Each starts with a default that does nothing or answers "not available in this
// build"; the subsystem that provides the service replaces it at start, before the first call.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_shell.h"

namespace td::app {

struct AppSeams {
  // Tray: quits the application (releases the companion bridge app, at most 3 s, then exit 0).
  std::function<void(const shell::AppHandle&)> quit_app;
  // Tray: whether the desktop can show a tray icon.
  std::function<bool()> tray_host_present;

  // Web-view drawing while the main window is hidden.
  std::function<void(const shell::AppHandle&)> hidden_quiet_apply_soon = [](const shell::AppHandle&) {};
};

// The process-wide table (set members before run()).
AppSeams& app_seams();

}  // namespace td::app
