#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_shell.h"
#include "shell/window.h"

namespace td::app {

// What one key press on the main window means.
struct WindowShortcut {
  enum class Kind { zoom, devtools, toggle_fullscreen, leave_fullscreen };
  Kind kind = Kind::zoom;
  double delta = 0;  // zoom: the step; 0 resets to 1.0
  bool operator==(const WindowShortcut&) const = default;
};

// Classifies a key by its GDK key name and the Ctrl, Shift and Alt modifiers.
std::optional<WindowShortcut> window_shortcut(bool ctrl, bool shift, bool alt, std::string_view key);

// The zoom factor after a zoom key: reset gives 1.0, a step is clamped to 0.5..3.0 and rounded
// to one decimal.
double next_zoom(double current, double delta);

// The pauses of the leave-full-screen follow-up.
struct FullscreenFollowUp {
  std::chrono::milliseconds retry{300};
  std::chrono::milliseconds remaximize_pause{100};
};

// Installs the key handler on the main window's native window: zoom keys, Ctrl+Shift+I, F11 and
// Escape act on the window and web view labelled "td". Main thread.
void install_window_shortcuts(shell::Window& window, shell::AppHandle app, FullscreenFollowUp follow_up = {});

// Handles one key as the installed handler does; true when the key is consumed.
bool linux_window_shortcuts(const shell::AppHandle& app, bool ctrl, bool shift, bool alt, std::string_view key,
                            const FullscreenFollowUp& follow_up = {});

// Leaves full screen, announces it to the pages and asks again (up to three times) when the
// window manager ignored the request; a window maximised before full screen is maximised again.
void linux_leave_fullscreen(const std::shared_ptr<shell::Window>& window, const shell::AppHandle& app,
                            const FullscreenFollowUp& follow_up = {});

// Opens the web inspector of the main web view from the main thread's queue (any thread).
std::expected<void, std::string> open_devtools();

// The main window's title ("Velk Tessaren"); remembers the companion app's version when given.
std::string build_td_title(const std::optional<std::string>& version);
// The update channel: "insiders" or "release".
std::string linux_title_channel();
// Starts the task that re-applies the title whenever the update channel changes; it looks on the
// clock, which lives for the process.
void spawn_linux_title_follows_tier(shell::AppHandle app, base::Clock& clock,
                                    std::chrono::milliseconds interval = std::chrono::seconds(5));

}  // namespace td::app
