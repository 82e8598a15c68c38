#pragma once

// Keeping the web views awake for work that needs the editor's page, waking the editor while the
// main window is off screen, the bounded start-up wait for the editor's exec route, and whether a
// process runs inside the workspace machine.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace td::base {
class Clock;
}

namespace td::workspace {

struct ExtensionSettings;

// Until when the editor's web views are held awake (Unix ms), and whether the main window is off
// screen: the program has one editor and one main window, so one of these (below); a test may
// make its own.
struct EditorWakeState {
  std::atomic<uint64_t> hold_until_ms{0};
  std::atomic<bool> off_screen{false};
};
// The program's, which the functions below without a state read and change.
EditorWakeState& process_editor_wake();

// Raises the hold to now + seconds on the clock (saturating); a hold is never shortened.
void keep_webviews_awake_for(EditorWakeState& wake, base::Clock& clock, uint64_t seconds);
void keep_webviews_awake_for(base::Clock& clock, uint64_t seconds);
// The same on the clock of extension_settings().
void keep_webviews_awake_for(uint64_t seconds);
bool webviews_awake_held();
uint64_t webview_hold_until_ms();

// Written by the web views' drawing suppression.
void set_main_window_off_screen(bool off_screen);
bool main_window_off_screen();

// Holds the web views awake; while the main window is off screen, also waits (up to the settings'
// wake limit, 20 s by default) until the extension answers /health on the settings' port and
// peers. Blocking; never fails.
void wake_editor_for_work_with(EditorWakeState& wake, const ExtensionSettings& settings, uint64_t hold_secs);
void wake_editor_for_work_with(const ExtensionSettings& settings, uint64_t hold_secs);
// The same with the settings of extension_settings().
void wake_editor_for_work(uint64_t hold_secs);

// Notification hooks; without a receiver they do nothing. A receiver is installed at most once.
using WakeSink = std::function<void(std::string_view, std::string_view)>;
void wake_event(std::string_view kind, std::string_view detail);
void wake_note(std::string_view topic, std::string_view message);
bool set_wake_event_sink(WakeSink sink);
bool set_wake_note_sink(WakeSink sink);

// Waits, at start-up only, until the editor's exec route is usable; false at once when the start-up
// rule says not to wait. Blocking.
bool linux_wait_for_editor_route(const ExtensionSettings& settings, std::chrono::milliseconds limit);
// The same with the settings of extension_settings().
bool linux_wait_for_editor_route(std::chrono::milliseconds limit);

// Whether a process of the workspace machine (its cgroup under "/machine.slice/") has the needle in
// its command line (arguments separated by NUL).
bool linux_workspace_has_process(std::string_view needle);
bool workspace_has_process_in(const std::filesystem::path& proc_root, std::string_view needle);

// Back to a fresh process's hold and window state (tests).
void reset_editor_wake();

}  // namespace td::workspace
