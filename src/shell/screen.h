#pragma once

// The screen around the shell's windows, for the folders that place tool windows of their own
// (the standalone windows' tooltip card, the annotate tool's overlay and preview): the monitors,
// a picture of the whole screen, and how a window stands toward the window manager. Main thread.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "shell/window.h"

namespace td::shell {

// One monitor: its whole area (not only the work area) in logical pixels, and its scale.
struct MonitorArea {
  Position origin;
  Size size;
  int scale = 1;  // physical pixels per logical pixel
};

// Every monitor, in the display's order.
std::vector<MonitorArea> monitor_areas();
// The primary monitor, else the first one.
std::optional<MonitorArea> primary_monitor_area();

// What a window says to the window manager beyond its options; an unset member leaves that part
// as it is.
struct WindowHints {
  std::optional<bool> keep_above{};
  std::optional<bool> keep_below{};
  std::optional<bool> skip_taskbar{};
  std::optional<bool> skip_pager{};
  std::optional<bool> accept_focus{};
  std::optional<bool> focus_on_map{};
  // A tooltip's type: no frame, no focus, drawn above its owner.
  bool tooltip = false;
  // A visual with an alpha channel where the screen has one, so that a transparent background
  // shows what is behind the window.
  bool translucent = false;
  // The window it belongs to (stays above it, minimises with it).
  const Window* transient_for = nullptr;
};
void apply_hints(Window& window, const WindowHints& hints);

// The top-left corner of the window's client area on the screen, in logical pixels; none while the
// window has no native window.
std::optional<Position> client_origin(const Window& window);

// Moves the window to the logical position and shows it, without showing what it keeps hidden.
void show_at(Window& window, Position position);

// Brings the window forward and gives it the focus, as a newly opened window is.
void present(Window& window);

// The windowing system the shell's windows go to: Wayland when the session offers one and
// GDK_BACKEND does not ask for X11. A Wayland window cannot place itself on the screen.
enum class WindowBackend { x11, wayland };
WindowBackend window_backend();

// The whole screen (the X root window) as PNG.
std::expected<std::string, std::string> screen_png();

}  // namespace td::shell
