#pragma once

// Native panel web views float over the main window's page at the page's coordinates: the main
// web view is wrapped once in a GtkOverlay and every panel is an overlay child at exactly the
// rectangle it is given. The overlay is held by the main window's widget tree (it is the main web
// view's parent, and goes with the window), so whoever adds a panel names the main view it goes
// over. Main thread only.

#include <cstdint>
#include <optional>

typedef struct _GtkWidget GtkWidget;

namespace td::shell {
class Window;
}

namespace td::webview {

struct PanelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 1;
  std::int32_t height = 1;
  bool operator==(const PanelRect&) const = default;
};

// Wraps the main web view (whose parent must be a GtkBox) in the overlay; once per view.
void wrap_main(GtkWidget* main_view);
// The same for the web view of the main window (nothing when it has none).
void wrap_main(shell::Window& main_window);

// Puts the widget into the main view's overlay at the rectangle; nothing before wrap_main succeeded.
void place(GtkWidget* main_view, GtkWidget* widget, double x, double y, double width, double height);

// The rectangle a place() stored for the widget.
std::optional<PanelRect> placed_rect(GtkWidget* widget);

// The rectangle stored for the given values: positions rounded half away from zero and clamped to
// 32 bits (not a number: 0), sizes the same and at least 1.
PanelRect clamp_rect(double x, double y, double width, double height);

// The overlay over the main view (or the main window's view), once wrap_main succeeded on it.
GtkWidget* panel_overlay(GtkWidget* main_view);
GtkWidget* panel_overlay(const shell::Window& main_window);

}  // namespace td::webview
