/*
 * Gives undecorated windows resize borders inside their web view by handling pointer events ahead
 * of the view's own handling. Motion and press handlers both ask hit, which rules out windows that
 * should not be resized and translates the point to window coordinates, and edge_at then picks the
 * edge. Motion shows the matching cursor, and a press starts the window manager's resize drag.
 * Apart from that, a shared focus-in time lets the press handler log clicks that follow a focus
 * change closely.
 */
#include "webview/window/resize_edges.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "base/log.h"
#include "base/utf8.h"
#include "shell/main_thread.h"

namespace td::webview {
namespace {

// Zero means that no focus-in was noted; ms_of returns at least 1, so a noted time cannot be
// mistaken for it.
std::atomic<std::uint64_t> g_focus_in_ms{0};

// The clock's monotonic time in milliseconds, at least 1.
std::uint64_t ms_of(const base::Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  return ms < 1 ? 1 : static_cast<std::uint64_t>(ms);
}

// Cuts toward zero, so 7.9 gives 7 and -0.5 gives 0. The bounds come before the cast, which is
// undefined for values an int cannot hold.
int to_int(double value) {
  if (std::isnan(value)) return 0;
  const double cut = std::trunc(value);
  if (cut <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  if (cut >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(cut);
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto* cursor_set = static_cast<bool*>(data);
  GdkWindow* own = gtk_widget_get_window(widget);
  if (const auto found = hit(widget, event->x, event->y)) {
    if (own) {
      const std::string name(edge_cursor_name(found->edge));
      GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(own), name.c_str());
      gdk_window_set_cursor(own, cursor);
      // The GDK window keeps its own reference to the cursor, so this one is released; the cursor
      // is null if the name could not be resolved.
      if (cursor) g_object_unref(cursor);
    }
    *cursor_set = true;
    // TRUE ends the event here, so the web view does not handle the motion and put its own cursor
    // back.
    return TRUE;
  }
  // The cursor is reset once, on leaving the border. Doing it on each motion would keep overriding
  // the cursor the page chose.
  if (*cursor_set) {
    *cursor_set = false;
    if (own) gdk_window_set_cursor(own, nullptr);
  }
  return FALSE;
}

gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  const std::uint64_t focused = g_focus_in_ms.load();
  if (focused != 0) {
    const std::uint64_t now = ms_of(*static_cast<const base::Clock*>(data));
    // The first test keeps the unsigned subtraction from wrapping when the noted time is later
    // than now. With focus at 10000, a press at 12999 is logged as 2999 ms and one at 13000 is
    // not.
    if (now >= focused && now - focused < 3000) {
      const char* uri = WEBKIT_IS_WEB_VIEW(widget) ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(widget)) : nullptr;
      base::log("[click-trace] press {} at {:.0f},{:.0f} {} ms after focus-in, webview {}", event->button, event->x,
                event->y, now - focused, std::string(base::utf8_prefix(uri ? uri : "", 60)));
    }
  }
  // The trace above covers any button, but a drag starts on a plain left press alone; GDK reports
  // the second press of a double click also as a separate event type, which is passed on.
  if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return FALSE;
  const auto found = hit(widget, event->x, event->y);
  if (!found) return FALSE;
  // The drag is handed to the window manager, which works in root-window coordinates, hence x_root
  // and y_root instead of the position hit was given.
  gtk_window_begin_resize_drag(found->window, found->edge, 1, to_int(event->x_root), to_int(event->y_root), event->time);
  base::log("[window] linux edge resize started ({})", edge_cursor_name(found->edge));
  return TRUE;
}

}  // namespace

// For an 800 by 600 window and b = 5, (3, 3) is north-west, (797, 300) is east because 797 >= 795,
// (400, 595) is south and (400, 300) is none. Points exactly on w or h still count as inside. Left
// and top are tested first and win where a tiny window's borders overlap.
std::optional<GdkWindowEdge> edge_at(double x, double y, double w, double h, double b) {
  if (h <= 0 || w <= 0 || x < 0 || y < 0 || x > w || y > h) return std::nullopt;
  const bool left = x < b;
  const bool right = x >= w - b;
  if (y < b) return left ? GDK_WINDOW_EDGE_NORTH_WEST : right ? GDK_WINDOW_EDGE_NORTH_EAST : GDK_WINDOW_EDGE_NORTH;
  if (y < h - b) {
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
  }
  return left ? GDK_WINDOW_EDGE_SOUTH_WEST : right ? GDK_WINDOW_EDGE_SOUTH_EAST : GDK_WINDOW_EDGE_SOUTH;
}

std::string_view edge_cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    case GDK_WINDOW_EDGE_EAST:
      return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
  }
  return "default";
}

std::optional<EdgeHit> hit(GtkWidget* widget, double x, double y) {
  shell::expect_main_thread();
  GtkWidget* top = widget ? gtk_widget_get_toplevel(widget) : nullptr;
  // For a widget outside any window GTK returns its topmost ancestor, or the widget itself, so the
  // type has to be checked.
  if (!top || !GTK_IS_WINDOW(top)) return std::nullopt;
  GtkWindow* window = GTK_WINDOW(top);
  // Decorated windows have a frame to be resized by, and a fixed-size or maximized one must not
  // start a drag from its border.
  if (gtk_window_get_decorated(window) || !gtk_window_get_resizable(window) || gtk_window_is_maximized(window)) {
    return std::nullopt;
  }
  if (GdkWindow* native = gtk_widget_get_window(top)) {
    if (gdk_window_get_state(native) & GDK_WINDOW_STATE_FULLSCREEN) return std::nullopt;
  }
  int tx = 0;
  int ty = 0;
  if (!gtk_widget_translate_coordinates(widget, top, to_int(x), to_int(y), &tx, &ty)) return std::nullopt;
  // At a scale factor of 1 the border is 5 units wide, at 2 it is 10.
  const double border = 5.0 * gtk_widget_get_scale_factor(top);
  const auto edge = edge_at(tx, ty, gtk_widget_get_allocated_width(top), gtk_widget_get_allocated_height(top), border);
  if (!edge) return std::nullopt;
  return EdgeHit{window, *edge};
}

void attach_resize_edges(WebKitWebView* view, const base::Clock& clock) {
  shell::expect_main_thread();
  if (!view) return;
  // Each view has its own flag, so leaving the border of one does not reset another's cursor; the
  // closure's notifier deletes it with the connection.
  auto* cursor_set = new bool(false);
  g_signal_connect_data(view, "motion-notify-event", G_CALLBACK(on_motion), cursor_set,
                        [](gpointer data, GClosure*) { delete static_cast<bool*>(data); }, GConnectFlags(0));
  // The clock outlives every view: it is the program's, or the test's.
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), const_cast<base::Clock*>(&clock));
}

void note_main_focus_in(const base::Clock& clock) { g_focus_in_ms.store(ms_of(clock)); }

std::uint64_t focus_in_ms() { return g_focus_in_ms.load(); }
void set_focus_in_ms(std::uint64_t ms) { g_focus_in_ms.store(ms); }

}  // namespace td::webview
