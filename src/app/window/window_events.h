#pragma once

#include <cstdint>
#include <string>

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

// The close decision from the two set-up flags and the tray host's presence.
CloseAction decide_close(bool close_button_quits, bool tray_host_present, bool close_button_minimizes);

// Handles one event of the main window; true when a close request is vetoed (always, for a
// close request).
bool on_main_window_event(const shell::AppHandle& app, const MainWindowEvent& event);

// Counts one close-to-tray notice in "close-to-tray-explained": the new count when the notice is
// to be shown, none once five were shown.
std::optional<std::uint32_t> next_close_to_tray_notice();

// Sends what the window reports to on_main_window_event. Main thread.
void install_main_window_events(shell::Window& window, shell::AppHandle app);

}  // namespace td::app
