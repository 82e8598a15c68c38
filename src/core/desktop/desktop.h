#pragma once

// What the rest of the program calls of the desktop tools and the desktop shell integration:
// the pages' annotate and clipboard commands, start at login, host preparation, the tray, the
// main window's saved geometry, launcher pins, the annotate tool (its shortcut, its bar settings,
// its clipboard helper run) and dictation.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "shell/app_shell.h"

namespace td::shell {
class Window;
}

namespace td::desktop {

using Answer = std::expected<nlohmann::json, std::string>;

// ---- start at login, host preparation, launcher pins, tray -----------------------------------

// Watches whether this computer belongs to the user's device mesh and turns start at login on
// accordingly.
void start_launch_policy_watch(const shell::AppHandle& app);

// The user's own choice of start at login in Settings: remembered, and from then on it alone decides.
void set_launch_on_boot_by_user(bool on);
// The Settings page's start-at-login reading: {enabled, note, source}.
nlohmann::json launch_on_boot_sync(bool stored);

// The one-time check and preparation of this computer; returns at once.
void start_host_setup(const shell::AppHandle& app);
// Runs the preparation steps, or reports what the computer still lacks (changing nothing).
Answer host_setup_apply(const shell::AppHandle& app);
Answer host_setup_check();

// Moves pinned launchers to the current desktop entry; returns at once.
void start_launcher_pins(const shell::AppHandle& app);

// Creates the tray icon and its menu.
std::expected<void, std::string> install_tray(const shell::AppHandle& app);
// Whether the desktop can show a tray icon (blocks for at most about 2 s).
bool tray_host_present();
// The tray's Quit: releases the companion bridge app (at most 3 s), then exits with code 0.
void quit_app(const shell::AppHandle& app);

// ---- the main window's geometry ----------------------------------------------------------------

// Where the main window goes at start.
struct PlacementDecision {
  bool restore = false;
  std::string reason;
  int x = 0, y = 0;
  int width = 0, height = 0;  // physical pixels
  bool maximized = false;
};
std::expected<PlacementDecision, std::string> decide_placement(const shell::AppHandle& app);
// Requested size minus the size the window manager gave, measured after a restore.
void note_restore_delta(int width_delta, int height_delta);
// The geometry changed (a debounced save follows), or is to be saved at once.
void note_window_change(const shell::AppHandle& app);
void save_window_state(const shell::AppHandle& app);
// Saves the main window's geometry periodically; returns at once.
void start_window_state_saver(const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window);

// ---- annotate and dictate ----------------------------------------------------------------------

// Applies the saved annotate-shortcut setting; returns at once.
void start_annotate_hotkeys(const shell::AppHandle& app);
// The annotate shortcut's state, and turning it on or off.
Answer annotate_hotkey_status();
Answer annotate_hotkey_set(bool on);

// Starts or stops dictation.
Answer dictate_toggle(const shell::AppHandle& app, bool on);

// Records the annotate overlay bar's tool, colour and mode (annotate-bar.json).
void save_annotate_bar(std::optional<std::string> tool, std::optional<std::string> color,
                       std::optional<std::string> mode);

// The clipboard helper run of the annotate tool (the process was started with --clipboard-get,
// --clipboard-hold or --clipboard-check): the exit status the process ends with.
int clipboard_helper_main(std::span<const std::string> args);

// Answers one of the pages' invoke commands this subsystem owns (by name, with the command's
// arguments as read by the command table): its JSON answer or its rejection text.
Answer answer_command(std::string_view name, const nlohmann::json& args, const shell::AppHandle& app);

// The annotate and dictate parts above, which live in the library above this one (the shell, the
// web views and the control API are theirs): installed at start, and by a test in their place.
struct Tools {
  std::function<void(const shell::AppHandle&)> start_annotate_hotkeys;
  std::function<Answer()> annotate_hotkey_status;
  std::function<Answer(bool)> annotate_hotkey_set;
  std::function<Answer(const shell::AppHandle&, bool)> dictate_toggle;
  std::function<void(std::optional<std::string>, std::optional<std::string>, std::optional<std::string>)>
      save_annotate_bar;
  std::function<int(std::span<const std::string>)> clipboard_helper_main;
  std::function<Answer(std::string_view, const nlohmann::json&, const shell::AppHandle&)> answer_command;
};
base::Slot<Tools>& tools();

// The shell-integration parts above (tray, window geometry, host preparation, launcher pins, start
// at login), which also live in the library above this one: installed at start, and by a test in
// their place.
struct ShellParts {
  std::function<void(const shell::AppHandle&)> start_launch_policy_watch;
  std::function<void(bool)> set_launch_on_boot_by_user;
  std::function<nlohmann::json(bool)> launch_on_boot_sync;
  std::function<void(const shell::AppHandle&)> start_host_setup;
  std::function<Answer(const shell::AppHandle&)> host_setup_apply;
  std::function<Answer()> host_setup_check;
  std::function<void(const shell::AppHandle&)> start_launcher_pins;
  std::function<std::expected<void, std::string>(const shell::AppHandle&)> install_tray;
  std::function<bool()> tray_host_present;
  std::function<void(const shell::AppHandle&)> quit_app;
  std::function<std::expected<PlacementDecision, std::string>(const shell::AppHandle&)> decide_placement;
  std::function<void(int, int)> note_restore_delta;
  std::function<void(const shell::AppHandle&)> note_window_change;
  std::function<void(const shell::AppHandle&)> save_window_state;
  std::function<void(const shell::AppHandle&, const std::shared_ptr<shell::Window>&)> start_window_state_saver;
};
base::Slot<ShellParts>& shell_parts();

}  // namespace td::desktop
