#include "shell/screen.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string_view>

#include "shell/main_thread.h"
#include "shell/shell_impl.h"

namespace td::shell {
namespace {

MonitorArea area_of(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  return {{static_cast<double>(area.x), static_cast<double>(area.y)},
          {static_cast<double>(area.width), static_cast<double>(area.height)},
          gdk_monitor_get_scale_factor(monitor)};
}

gboolean flag(bool on) { return on ? TRUE : FALSE; }

}  // namespace

WindowBackend window_backend() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* backend = std::getenv("GDK_BACKEND");
  if (!wayland || (backend && std::string_view(backend).find("x11") != std::string_view::npos)) return WindowBackend::x11;
  return WindowBackend::wayland;
}

std::vector<MonitorArea> monitor_areas() {
  expect_main_thread();
  std::vector<MonitorArea> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(area_of(monitor));
  }
  return out;
}

GdkMonitor* primary_gdk_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (!primary && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
  return primary;
}

std::optional<MonitorArea> primary_monitor_area() {
  expect_main_thread();
  GdkMonitor* primary = primary_gdk_monitor();
  if (!primary) return std::nullopt;
  return area_of(primary);
}

void apply_hints(Window& window, const WindowHints& hints) {
  expect_main_thread();
  GtkWindow* gtk = window.gtk_window();
  if (!gtk) return;
  if (hints.translucent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(gtk)))) {
      gtk_widget_set_visual(GTK_WIDGET(gtk), rgba);
    }
  }
  if (hints.tooltip) gtk_window_set_type_hint(gtk, GDK_WINDOW_TYPE_HINT_TOOLTIP);
  if (hints.keep_below) gtk_window_set_keep_below(gtk, flag(*hints.keep_below));
  if (hints.keep_above) gtk_window_set_keep_above(gtk, flag(*hints.keep_above));
  if (hints.accept_focus) gtk_window_set_accept_focus(gtk, flag(*hints.accept_focus));
  if (hints.focus_on_map) gtk_window_set_focus_on_map(gtk, flag(*hints.focus_on_map));
  if (hints.skip_taskbar) gtk_window_set_skip_taskbar_hint(gtk, flag(*hints.skip_taskbar));
  if (hints.skip_pager) gtk_window_set_skip_pager_hint(gtk, flag(*hints.skip_pager));
  if (hints.transient_for && hints.transient_for->gtk_window()) {
    gtk_window_set_transient_for(gtk, hints.transient_for->gtk_window());
  }
}

std::optional<Position> client_origin(const Window& window) {
  expect_main_thread();
  if (!window.gtk_window()) return std::nullopt;
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
  if (!native) return std::nullopt;
  int x = 0;
  int y = 0;
  gdk_window_get_origin(native, &x, &y);
  return Position{static_cast<double>(x), static_cast<double>(y)};
}

void show_at(Window& window, Position position) {
  expect_main_thread();
  GtkWindow* gtk = window.gtk_window();
  if (!gtk) return;
  gtk_window_move(gtk, static_cast<int>(position.x), static_cast<int>(position.y));
  gtk_widget_show(GTK_WIDGET(gtk));
}

void present(Window& window) {
  expect_main_thread();
  if (GtkWindow* gtk = window.gtk_window()) gtk_window_present(gtk);
}

// screen_png() is with the other pictures, in images.cpp.

}  // namespace td::shell
