#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "cloud/cloud.h"
#include "core/desktop/desktop.h"
#include "core/telemetry/telemetry.h"
#include "shell/app_shell.h"
#include "shell/window.h"

namespace td::app {

// The events of the main window that the application acts on.
struct MainWindowEvent {
  enum class Kind { resized, moved, close_requested, destroyed, focused, other };
  Kind kind = Kind::other;
  bool focused = false;  // focused only
};

// What the close button does (the close itself is always vetoed).
enum class CloseAction { quit, hide_to_tray, minimize, quit_no_tray };

// What the close button reaches outside the window; the program's unless a test hands in its own.
struct MainWindowParts {
  std::function<bool()> tray_host_present = [] { return desktop::tray_host_present(); };
  std::function<void(const shell::AppHandle&)> quit_app = [](const shell::AppHandle& app) { desktop::quit_app(app); };
  // Tells the user the application keeps running in the tray (count: 1 to 5).
  std::function<void(const shell::AppHandle&, unsigned)> explain_close_to_tray =
      [](const shell::AppHandle& app, unsigned count) { cloud::explain_close_to_tray(app, count); };
};

// The close decision from the two set-up flags and the tray host's presence.
CloseAction decide_close(bool close_button_quits, bool tray_host_present, bool close_button_minimizes);

// Handles one event of the main window; true when a close request is vetoed (always, for a
// close request). A close to the tray is reported on `telemetry`.
bool on_main_window_event(const shell::AppHandle& app, const MainWindowEvent& event, telemetry::Sender& telemetry,
                          const MainWindowParts& parts = {});

// Counts one close-to-tray notice in "close-to-tray-explained": the new count when the notice is
// to be shown, none once five were shown.
std::optional<std::uint32_t> next_close_to_tray_notice();

// Sends what the window reports to on_main_window_event, with `parts`. Main thread.
// The focus-in is noted on `clock` and a close to the tray reported on `telemetry`; both outlive
// the window.
void install_main_window_events(shell::Window& window, shell::AppHandle app, const base::Clock& clock,
                                telemetry::Sender& telemetry, MainWindowParts parts = {});

}  // namespace td::app
