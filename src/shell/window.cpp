#include "shell/window.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"

namespace td::shell {

Window::Window(std::string label, std::string webview_label, GtkWindow* window, WebKitWebView* web_view)
    : label_(std::move(label)), webview_label_(std::move(webview_label)), window_(window), web_view_(web_view) {}

void Window::forget() {
  window_ = nullptr;
  web_view_ = nullptr;
}

void Window::show() {
  expect_main_thread();
  if (window_) gtk_widget_show_all(GTK_WIDGET(window_));
}

void Window::hide() {
  expect_main_thread();
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}

void Window::focus() {
  expect_main_thread();
  if (!window_) return;
  unminimize();
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
  if (web_view_) gtk_widget_grab_focus(GTK_WIDGET(web_view_));
}

void Window::unminimize() {
  expect_main_thread();
  if (window_) gtk_window_deiconify(window_);
}

void Window::minimize() {
  expect_main_thread();
  if (window_) gtk_window_iconify(window_);
}

void Window::maximize() {
  expect_main_thread();
  if (window_) gtk_window_maximize(window_);
}

void Window::unmaximize() {
  expect_main_thread();
  if (window_) gtk_window_unmaximize(window_);
}

void Window::set_fullscreen(bool on) {
  expect_main_thread();
  if (!window_) return;
  if (on) {
    gtk_window_fullscreen(window_);
  } else {
    gtk_window_unfullscreen(window_);
  }
}

void Window::close() {
  expect_main_thread();
  if (window_) gtk_window_close(window_);
}

void Window::destroy() {
  expect_main_thread();
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

namespace {

GdkWindowState state_of(GtkWindow* window) {
  GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}

}  // namespace

bool Window::is_visible() const {
  expect_main_thread();
  return window_ && gtk_widget_get_visible(GTK_WIDGET(window_));
}

bool Window::is_maximized() const {
  expect_main_thread();
  return window_ && gtk_window_is_maximized(window_);
}

bool Window::is_minimized() const {
  expect_main_thread();
  return (state_of(window_) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

bool Window::is_fullscreen() const {
  expect_main_thread();
  return (state_of(window_) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

bool Window::is_focused() const {
  expect_main_thread();
  return window_ && gtk_window_is_active(window_);
}

void Window::set_title(std::string_view title) {
  expect_main_thread();
  if (window_) gtk_window_set_title(window_, std::string(title).c_str());
}

std::string Window::title() const {
  expect_main_thread();
  const char* title = window_ ? gtk_window_get_title(window_) : nullptr;
  return title ? title : "";
}

void Window::set_position(Position position) {
  expect_main_thread();
  if (window_) gtk_window_move(window_, static_cast<int>(position.x), static_cast<int>(position.y));
}

std::optional<Position> Window::position() const {
  expect_main_thread();
  if (!window_) return std::nullopt;
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  return Position{static_cast<double>(x), static_cast<double>(y)};
}

void Window::set_inner_size(Size size) {
  expect_main_thread();
  if (window_) gtk_window_resize(window_, static_cast<int>(size.width), static_cast<int>(size.height));
}

std::optional<Size> Window::inner_size() const {
  expect_main_thread();
  if (!window_) return std::nullopt;
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  return Size{static_cast<double>(w), static_cast<double>(h)};
}

std::expected<void, std::string> Window::set_icon_png(std::string_view png_bytes) {
  expect_main_thread();
  if (!window_) return std::unexpected("window is gone");
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return std::unexpected("no PNG loader");
  GErrorOut error;
  if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png_bytes.data()), png_bytes.size(),
                               error.out()) ||
      !gdk_pixbuf_loader_close(loader.get(), error.out())) {
    return std::unexpected(error.message());
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return std::unexpected("the image did not decode");
  gtk_window_set_icon(window_, pixbuf);
  return {};
}

void Window::set_zoom(double factor) {
  expect_main_thread();
  if (web_view_) webkit_web_view_set_zoom_level(web_view_, factor);
}

double Window::zoom() const {
  expect_main_thread();
  return web_view_ ? webkit_web_view_get_zoom_level(web_view_) : 1.0;
}

void Window::start_dragging() {
  expect_main_thread();
  if (!window_) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

void Window::load_url(std::string_view url) {
  expect_main_thread();
  if (web_view_) webkit_web_view_load_uri(web_view_, std::string(url).c_str());
}

std::string Window::url() const {
  expect_main_thread();
  const char* uri = web_view_ ? webkit_web_view_get_uri(web_view_) : nullptr;
  return uri ? uri : "";
}

namespace {

void eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalCallback> done(static_cast<EvalCallback*>(data));
  GErrorOut error;
  GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
  if (!value) {
    (*done)(std::unexpected(std::string(error.message())));
    return;
  }
  if (jsc_value_is_undefined(value.get()) || jsc_value_is_null(value.get())) {
    (*done)(nlohmann::json(nullptr));
    return;
  }
  GCharPtr text(jsc_value_to_json(value.get(), 0));
  if (!text) {
    (*done)(nlohmann::json(nullptr));
    return;
  }
  auto parsed = nlohmann::json::parse(text.get(), nullptr, false);
  if (parsed.is_discarded()) {
    (*done)(std::unexpected(std::string("the result is not JSON")));
    return;
  }
  (*done)(std::move(parsed));
}

}  // namespace

void Window::eval(std::string_view script, EvalCallback done) {
  expect_main_thread();
  if (!web_view_) {
    if (done) done(std::unexpected(std::string("web view is gone")));
    return;
  }
  auto* callback = new EvalCallback(done ? std::move(done) : [](EvalResult) {});
  webkit_web_view_evaluate_javascript(web_view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, eval_finished, callback);
}

}  // namespace td::shell
