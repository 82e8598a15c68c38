#pragma once

// A thin band along the inside edge of an undecorated window works as its resize handle: the
// pointer shows the matching resize cursor there and a left press starts the window manager's
// resize. The press handler also traces presses that closely follow the main window's focus-in.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <gdk/gdk.h>

#include "base/clock.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace td::webview {

// The edge under (x, y) in a w × h window with a band b wide; none in the middle, outside the
// window or for an empty one. The top band wins over the bottom one, the left over the right.
std::optional<GdkWindowEdge> edge_at(double x, double y, double width, double height, double border);

// The cursor name of an edge ("nw-resize" ...).
std::string_view edge_cursor_name(GdkWindowEdge edge);

struct EdgeHit {
  GtkWindow* window = nullptr;
  GdkWindowEdge edge = GDK_WINDOW_EDGE_NORTH_WEST;
};
// The edge of the widget's top-level window at the widget's point, when that window is
// undecorated, resizable, not maximised and not full screen. Main thread.
std::optional<EdgeHit> hit(GtkWidget* widget, double x, double y);

// Connects the motion and press handlers to the web view; a press reads `clock` to trace a click
// that soon follows the main window's focus-in. Main thread.
void attach_resize_edges(WebKitWebView* view, const base::Clock& clock);

// The main window's focus-in (its focus-in handler calls this), in milliseconds of `clock`'s
// monotonic time (at least 1): the presses read the same clock.
void note_main_focus_in(const base::Clock& clock);
// The recorded focus-in, 0 before the first; tests set it.
std::uint64_t focus_in_ms();
void set_focus_in_ms(std::uint64_t ms);

}  // namespace td::webview
