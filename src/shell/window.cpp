/*
 * Wraps a GTK window and its web view for use on the main thread. Commands and queries pass
 * straight to GTK or WebKit, and once forget() has cleared the pointers they do nothing or answer
 * a neutral value. Handlers are copied to the heap and owned by their signal connections, where
 * small C callbacks turn the raw event into the handler's arguments and its answer into the
 * signal's return value. Script evaluation likewise keeps its callback on the heap until the
 * result arrives.
 */
#include "shell/window.h"

#include <memory>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"
#include "shell/view_load.h"

namespace td::shell {

Window::Window(std::string label, std::string webview_label, GtkWindow* window, WebKitWebView* web_view)
    : label_(std::move(label)), webview_label_(std::move(webview_label)), window_(window), web_view_(web_view) {}

// Handles are shared and can outlive the GTK objects, so the pointers must be cleared when those
// go; the null checks in the other methods rely on it.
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
  // Restored and shown before being presented, and the web view takes the keyboard focus last, so
  // that typing goes to the page.
  unminimize();
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
  if (web_view_) gtk_widget_grab_focus(GTK_WIDGET(web_view_));
}

void Window::force_foreground() {
  expect_main_thread();
  if (!window_) return;
  unminimize();
  show();
  // Being kept above for a moment raises the window over others even where a plain present request
  // might not; clearing it afterwards leaves normal stacking.
  gtk_window_set_keep_above(window_, TRUE);
  focus();
  gtk_window_set_keep_above(window_, FALSE);
}

void Window::unminimize() {
  expect_main_thread();
  if (window_) gtk_window_deiconify(window_);
}

void Window::request_attention() {
  expect_main_thread();
  if (!window_) return;
  gtk_widget_show_all(GTK_WIDGET(window_));
  unminimize();
  // An active window would get no focus-in event to clear the hint again, so none is set.
  if (gtk_window_is_active(window_)) return;
  // The flag keeps repeated requests from connecting the clearing callback more than once. The
  // callback uses only the widget it is given, so it does not depend on this object's lifetime.
  if (!clears_attention_) {
    clears_attention_ = true;
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                       gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
                       // FALSE lets the other focus handlers run, GTK's own included.
                       return FALSE;
                     }),
                     nullptr);
  }
  gtk_window_set_urgency_hint(window_, TRUE);
}

bool Window::wants_attention() const {
  expect_main_thread();
  return window_ && gtk_window_get_urgency_hint(window_);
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

// Asks as the window's close button does, so a handler from on_close_request() can refuse.
// destroy() does not ask.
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
  // A GTK window has no GdkWindow until it is realized; until then no state flag is set, so it
  // counts as neither minimized nor fullscreen.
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
  // The casts cut toward zero: 10.9 becomes 10 and -10.9 becomes -10.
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
  // The type is fixed to PNG, so data in another image format is an error rather than being
  // detected.
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return std::unexpected("no PNG loader");
  GErrorOut error;
  // The close call is part of decoding: it reports data that ended too early, which the write
  // alone can accept.
  if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png_bytes.data()), png_bytes.size(),
                               error.out()) ||
      !gdk_pixbuf_loader_close(loader.get(), error.out())) {
    return std::unexpected(error.message());
  }
  // The pixbuf belongs to the loader and is not released here; the window takes its own reference.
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
  // Button 1 is named as the one being held, with the pointer's current place on the root window
  // as the start, since no button event is at hand here.
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

void Window::load_url(std::string_view url) {
  expect_main_thread();
  if (web_view_) load_in_view(web_view_, url);
}

std::string Window::url() const {
  expect_main_thread();
  const char* uri = web_view_ ? webkit_web_view_get_uri(web_view_) : nullptr;
  return uri ? uri : "";
}

namespace {

void eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the callback that eval() allocated, so every return below frees it.
  std::unique_ptr<EvalCallback> done(static_cast<EvalCallback*>(data));
  GErrorOut error;
  // No value means the script threw or could not be run, and the error holds the reason.
  GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
  if (!value) {
    (*done)(std::unexpected(std::string(error.message())));
    return;
  }
  // JSON has no undefined, so undefined and null both reach the callback as JSON null. A value
  // without any JSON text does too.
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
    // Here the callback runs before eval() returns; otherwise it runs later from the main loop.
    if (done) done(std::unexpected(std::string("web view is gone")));
    return;
  }
  // An empty callback is replaced by one that does nothing, so eval_finished() can call it without
  // a test. The script is passed with its length and needs no terminating zero.
  auto* callback = new EvalCallback(done ? std::move(done) : [](EvalResult) {});
  webkit_web_view_evaluate_javascript(web_view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, eval_finished, callback);
}

int Window::scale_factor() const {
  expect_main_thread();
  return window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1;
}

void Window::set_background(Color color) {
  expect_main_thread();
  const GdkRGBA background{color.red, color.green, color.blue, color.alpha};
  if (web_view_) webkit_web_view_set_background_color(web_view_, &background);
  // The deprecated call is the GTK 3 way to paint a window's own background.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (window_) gtk_widget_override_background_color(GTK_WIDGET(window_), GTK_STATE_FLAG_NORMAL, &background);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void Window::allow_scripted_windows() {
  expect_main_thread();
  if (web_view_) {
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(web_view_), TRUE);
  }
}

void Window::stop_loading() {
  expect_main_thread();
  if (web_view_) webkit_web_view_stop_loading(web_view_);
}

void Window::show_inspector() {
  expect_main_thread();
  if (web_view_) webkit_web_inspector_show(webkit_web_view_get_inspector(web_view_));
}

bool Window::close_inspector() {
  expect_main_thread();
  WebKitWebInspector* inspector = web_view_ ? webkit_web_view_get_inspector(web_view_) : nullptr;
  // The inspector object exists even when nothing is shown; it has a web view of its own only
  // while open, which makes that the test.
  if (!inspector || !webkit_web_inspector_get_web_view(inspector)) return false;
  webkit_web_inspector_close(inspector);
  return true;
}

namespace {

// A handler owned by its signal connection: freed when the object (or the connection) goes.
template <class Handler>
void connect_owned(gpointer instance, const char* signal, GCallback trampoline, Handler handler) {
  g_signal_connect_data(instance, signal, trampoline, new Handler(std::move(handler)),
                        [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); }, GConnectFlags(0));
}

using KeyHandler = std::function<bool(const PressedKey&)>;
using FrameHandler = std::function<void(const WindowFrame&)>;
using CloseHandler = std::function<bool()>;
using Notice = std::function<void()>;
using FocusHandler = std::function<void(bool)>;
using TitleHandler = std::function<void(std::string_view)>;
using LoadHandler = std::function<bool(std::string_view)>;

// A load the handler stopped may already have failed in the web process before the stop reached
// it (a name lookup or a connection that fails at once), and the web view's own failure handler would
// then replace the page with its error page. The failure of a stopped load goes nowhere.
struct LoadGuard {
  LoadHandler handler;
  bool stopping = false;
};

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  const char* name = gdk_keyval_name(event->keyval);
  const PressedKey press{name ? name : "", (event->state & GDK_CONTROL_MASK) != 0,
                         (event->state & GDK_SHIFT_MASK) != 0, (event->state & GDK_MOD1_MASK) != 0};
  // TRUE ends the handling of the key, so the focused widget, such as the page, does not see it.
  return (*static_cast<KeyHandler*>(data))(press) ? TRUE : FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  (*static_cast<FrameHandler*>(data))(WindowFrame{event->x, event->y, event->width, event->height});
  // FALSE lets GTK handle the new size itself.
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The handler's true keeps the window open; with false GTK goes on to destroy it.
  return (*static_cast<CloseHandler*>(data))() ? TRUE : FALSE;
}

void on_destroyed(GtkWidget*, gpointer data) { (*static_cast<Notice*>(data))(); }

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  (*static_cast<FocusHandler*>(data))(true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  (*static_cast<FocusHandler*>(data))(false);
  return FALSE;
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  // A page without a title gives null, which is not passed on.
  if (const char* title = webkit_web_view_get_title(view)) (*static_cast<TitleHandler*>(data))(title);
}

gboolean on_page_closing(WebKitWebView*, gpointer data) {
  (*static_cast<Notice*>(data))();
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // The signal data is a heap-held shared_ptr, not the guard itself, hence the two dereferences.
  auto& guard = **static_cast<std::shared_ptr<LoadGuard>*>(data);
  // Ends the stopped state with its load, so that a later load's failure is not swallowed.
  if (event == WEBKIT_LOAD_FINISHED) guard.stopping = false;
  if (event != WEBKIT_LOAD_STARTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  // Noted before the stop, so the failure that follows already finds it set. The handler is asked
  // at the start of a load only, not again on redirects.
  guard.stopping = uri && guard.handler(uri);
  if (guard.stopping) webkit_web_view_stop_loading(view);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char*, GError*, gpointer data) {
  auto& guard = **static_cast<std::shared_ptr<LoadGuard>*>(data);
  const bool stopped = guard.stopping;
  guard.stopping = false;
  // TRUE suppresses WebKit's error page; a failure of a load that was not stopped still shows it.
  return stopped ? TRUE : FALSE;
}

}  // namespace

void Window::on_key_press(std::function<bool(const PressedKey&)> handler) {
  expect_main_thread();
  if (window_) connect_owned(window_, "key-press-event", G_CALLBACK(on_key), KeyHandler(std::move(handler)));
}

void Window::on_frame_change(std::function<void(const WindowFrame&)> handler) {
  expect_main_thread();
  if (window_) connect_owned(window_, "configure-event", G_CALLBACK(on_configure), FrameHandler(std::move(handler)));
}

void Window::on_close_request(std::function<bool()> handler) {
  expect_main_thread();
  if (window_) connect_owned(window_, "delete-event", G_CALLBACK(on_delete), CloseHandler(std::move(handler)));
}

void Window::on_destroy(std::function<void()> handler) {
  expect_main_thread();
  if (window_) connect_owned(window_, "destroy", G_CALLBACK(on_destroyed), Notice(std::move(handler)));
}

void Window::on_focus_change(std::function<void(bool focused)> handler) {
  expect_main_thread();
  if (!window_) return;
  // Each connection gets its own copy of the handler, so state captured by value is not shared
  // between gaining and losing focus.
  FocusHandler shared = std::move(handler);
  connect_owned(window_, "focus-in-event", G_CALLBACK(on_focus_in), shared);
  connect_owned(window_, "focus-out-event", G_CALLBACK(on_focus_out), std::move(shared));
}

void Window::on_page_title(std::function<void(std::string_view title)> handler) {
  expect_main_thread();
  if (web_view_) connect_owned(web_view_, "notify::title", G_CALLBACK(on_title), TitleHandler(std::move(handler)));
}

void Window::on_page_close(std::function<void()> handler) {
  expect_main_thread();
  if (web_view_) connect_owned(web_view_, "close", G_CALLBACK(on_page_closing), Notice(std::move(handler)));
}

void Window::on_load_start(std::function<bool(std::string_view uri)> handler) {
  expect_main_thread();
  if (!web_view_) return;
  // Each connection owns one reference, so the guard lives until both are gone, in whichever order
  // they are dropped.
  auto guard = std::make_shared<LoadGuard>(LoadGuard{std::move(handler)});
  connect_owned(web_view_, "load-changed", G_CALLBACK(on_load_changed), guard);
  connect_owned(web_view_, "load-failed", G_CALLBACK(on_load_failed), std::move(guard));
}

}  // namespace td::shell
