/*
 * Floats native panel widgets over the main web view, keeping its state on the GTK widgets
 * themselves instead of in a table. wrap_main moves the main view into a marked overlay; place
 * stores a rectangle on the panel and adds the panel to that overlay; during layout GTK asks
 * on_child_position, which reads the rectangle back. wrap_main has to succeed first, since place
 * finds no overlay without it.
 */
#include "webview/window/panel_layer.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <limits>

#include "base/log.h"
#include "shell/main_thread.h"
#include "shell/window.h"

namespace td::webview {
namespace {

// The overlay is held by the main window's widget tree, as the main web view's parent; the mark
// tells it from any other overlay. A panel's rectangle is held by the panel's widget.
constexpr const char* kOverlayMark = "td-panel-layer";
constexpr const char* kRectKey = "td-panel-rect";

// Null for a widget that was never placed. The pointer holds until keep_rect replaces the
// rectangle or the widget is destroyed.
const PanelRect* rect_of(GtkWidget* widget) {
  return static_cast<const PanelRect*>(g_object_get_data(G_OBJECT(widget), kRectKey));
}

// The widget owns the copy: GObject runs the deleter on the old rectangle when a new one is
// stored, and on the last one when the widget goes.
void keep_rect(GtkWidget* widget, const PanelRect& rect) {
  g_object_set_data_full(G_OBJECT(widget), kRectKey, new PanelRect(rect),
                         [](gpointer data) { delete static_cast<PanelRect*>(data); });
}

GtkOverlay* overlay_of(GtkWidget* main_view) {
  GtkWidget* parent = main_view ? gtk_widget_get_parent(main_view) : nullptr;
  if (!parent || !GTK_IS_OVERLAY(parent) || !g_object_get_data(G_OBJECT(parent), kOverlayMark)) return nullptr;
  return GTK_OVERLAY(parent);
}

// The limits are tested before the cast because converting a double outside the target's range is
// undefined. So 2.5 gives 3, -2.5 gives -3 and 3e9 gives 2147483647.
std::int32_t clamp_coordinate(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer) {
  const PanelRect* rect = rect_of(child);
  // FALSE leaves a child without a stored rectangle to GtkOverlay's default placement.
  if (!rect) return FALSE;
  allocation->x = rect->x;
  allocation->y = rect->y;
  allocation->width = rect->width;
  allocation->height = rect->height;
  return TRUE;
}

}  // namespace

// A width of 0.4 rounds to 0 and is raised to 1, as is a negative one; x and y may stay negative,
// which puts a panel partly outside the overlay.
PanelRect clamp_rect(double x, double y, double width, double height) {
  return PanelRect{clamp_coordinate(x), clamp_coordinate(y), std::max(clamp_coordinate(width), 1),
                   std::max(clamp_coordinate(height), 1)};
}

void wrap_main(GtkWidget* main_view) {
  shell::expect_main_thread();
  if (!main_view || overlay_of(main_view)) return;
  GtkWidget* parent = gtk_widget_get_parent(main_view);
  if (!parent || !GTK_IS_BOX(parent)) return;
  GtkWidget* overlay = gtk_overlay_new();
  gtk_widget_set_hexpand(overlay, TRUE);
  gtk_widget_set_vexpand(overlay, TRUE);
  // The index is read while the view is still in the box. If it is the second of three children,
  // position is 1; the overlay is packed at the end and then moved to 1, so the box keeps its
  // order.
  int position = 0;
  GList* children = gtk_container_get_children(GTK_CONTAINER(parent));
  if (const int found = g_list_index(children, main_view); found >= 0) position = found;
  g_list_free(children);
  // Removing the view drops the box's reference, which could be the last; this one keeps the view
  // alive until the overlay holds it.
  g_object_ref(main_view);
  gtk_container_remove(GTK_CONTAINER(parent), main_view);
  gtk_container_add(GTK_CONTAINER(overlay), main_view);
  g_object_unref(main_view);
  gtk_box_pack_start(GTK_BOX(parent), overlay, TRUE, TRUE, 0);
  gtk_box_reorder_child(GTK_BOX(parent), overlay, position);
  // Without this mark overlay_of would not recognise the overlay, and place would do nothing.
  g_object_set_data(G_OBJECT(overlay), kOverlayMark, GINT_TO_POINTER(1));
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
  gtk_widget_show_all(overlay);
  base::log("[panel-layer] linux: main webview wrapped in an overlay (native panes are placed, not stacked)");
}

void wrap_main(shell::Window& main_window) {
  if (WebKitWebView* view = main_window.web_view()) wrap_main(GTK_WIDGET(view));
}

void place(GtkWidget* main_view, GtkWidget* widget, double x, double y, double width, double height) {
  shell::expect_main_thread();
  GtkOverlay* overlay = overlay_of(main_view);
  if (!overlay || !widget) return;
  // Stored before the widget is added, so that the first layout already finds the rectangle.
  keep_rect(widget, clamp_rect(x, y, width, height));
  // A panel already in the overlay just needs a new layout, which picks up the rectangle stored
  // above.
  if (gtk_widget_get_parent(widget) == GTK_WIDGET(overlay)) {
    gtk_widget_queue_resize(GTK_WIDGET(overlay));
    return;
  }
  // A widget has one parent at a time, so it has to leave the old one first; the extra reference
  // carries it across the move.
  g_object_ref(widget);
  if (GtkWidget* parent = gtk_widget_get_parent(widget); parent && GTK_IS_CONTAINER(parent)) {
    gtk_container_remove(GTK_CONTAINER(parent), widget);
  }
  gtk_overlay_add_overlay(overlay, widget);
  g_object_unref(widget);
  gtk_widget_show(widget);
  base::log("[panel-layer] linux: panel webview moved into the overlay");
  gtk_widget_queue_resize(GTK_WIDGET(overlay));
}

std::optional<PanelRect> placed_rect(GtkWidget* widget) {
  const PanelRect* rect = widget ? rect_of(widget) : nullptr;
  if (!rect) return std::nullopt;
  return *rect;
}

GtkWidget* panel_overlay(GtkWidget* main_view) {
  GtkOverlay* overlay = overlay_of(main_view);
  return overlay ? GTK_WIDGET(overlay) : nullptr;
}

GtkWidget* panel_overlay(const shell::Window& main_window) {
  return panel_overlay(main_window.web_view() ? GTK_WIDGET(main_window.web_view()) : nullptr);
}

}  // namespace td::webview
