#include "webview/window/panel_layer.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/log.h"
#include "shell/main_thread.h"
#include "shell/window.h"

namespace td::webview {
namespace {

GtkOverlay* g_overlay = nullptr;
std::unordered_map<std::uintptr_t, PanelRect>& rects() {
  static std::unordered_map<std::uintptr_t, PanelRect> value;
  return value;
}

std::int32_t clamp_coordinate(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer) {
  const auto it = rects().find(reinterpret_cast<std::uintptr_t>(child));
  if (it == rects().end()) return FALSE;
  allocation->x = it->second.x;
  allocation->y = it->second.y;
  allocation->width = it->second.width;
  allocation->height = it->second.height;
  return TRUE;
}

}  // namespace

PanelRect clamp_rect(double x, double y, double width, double height) {
  return PanelRect{clamp_coordinate(x), clamp_coordinate(y), std::max(clamp_coordinate(width), 1),
                   std::max(clamp_coordinate(height), 1)};
}

void wrap_main(GtkWidget* main_view) {
  shell::expect_main_thread();
  if (g_overlay || !main_view) return;
  GtkWidget* parent = gtk_widget_get_parent(main_view);
  if (!parent || !GTK_IS_BOX(parent)) return;
  GtkWidget* overlay = gtk_overlay_new();
  gtk_widget_set_hexpand(overlay, TRUE);
  gtk_widget_set_vexpand(overlay, TRUE);
  int position = 0;
  GList* children = gtk_container_get_children(GTK_CONTAINER(parent));
  if (const int found = g_list_index(children, main_view); found >= 0) position = found;
  g_list_free(children);
  g_object_ref(main_view);
  gtk_container_remove(GTK_CONTAINER(parent), main_view);
  gtk_container_add(GTK_CONTAINER(overlay), main_view);
  g_object_unref(main_view);
  gtk_box_pack_start(GTK_BOX(parent), overlay, TRUE, TRUE, 0);
  gtk_box_reorder_child(GTK_BOX(parent), overlay, position);
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
  gtk_widget_show_all(overlay);
  g_overlay = GTK_OVERLAY(overlay);
  base::log("[panel-layer] linux: main webview wrapped in an overlay (native panes are placed, not stacked)");
}

void wrap_main(shell::Window& main_window) {
  if (WebKitWebView* view = main_window.web_view()) wrap_main(GTK_WIDGET(view));
}

void place(GtkWidget* widget, double x, double y, double width, double height) {
  shell::expect_main_thread();
  if (!g_overlay || !widget) return;
  rects()[reinterpret_cast<std::uintptr_t>(widget)] = clamp_rect(x, y, width, height);
  if (gtk_widget_get_parent(widget) == GTK_WIDGET(g_overlay)) {
    gtk_widget_queue_resize(GTK_WIDGET(g_overlay));
    return;
  }
  g_object_ref(widget);
  if (GtkWidget* parent = gtk_widget_get_parent(widget); parent && GTK_IS_CONTAINER(parent)) {
    gtk_container_remove(GTK_CONTAINER(parent), widget);
  }
  gtk_overlay_add_overlay(g_overlay, widget);
  g_object_unref(widget);
  gtk_widget_show(widget);
  base::log("[panel-layer] linux: panel webview moved into the overlay");
  gtk_widget_queue_resize(GTK_WIDGET(g_overlay));
}

std::optional<PanelRect> placed_rect(GtkWidget* widget) {
  const auto it = rects().find(reinterpret_cast<std::uintptr_t>(widget));
  if (it == rects().end()) return std::nullopt;
  return it->second;
}

GtkWidget* panel_overlay() { return g_overlay ? GTK_WIDGET(g_overlay) : nullptr; }

}  // namespace td::webview
