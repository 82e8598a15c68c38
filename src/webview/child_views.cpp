/*
 * Runs additional WebKit views beside a window's own view and passes their titles, addresses, load
 * ends and page messages to the caller's callbacks. ChildView::create builds and wires a view; the
 * caller then puts it into a bar window or over a page, loads it and shows it. A view ends either
 * through the ChildView destructor or when GTK destroys the widget, and both ways disconnect the
 * handlers first. After the second way view_ is null, and the methods do nothing or answer with an
 * empty value. The free functions arrange a window whose own view serves as a bar in the same box.
 * All of this belongs on the main thread, which the public functions that touch GTK check on
 * entry.
 */
#include "webview/child_views.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"
#include "shell/view_load.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_setup.h"

namespace td::webview {

using nlohmann::json;

// The signals carry raw pointers to this record and to the functions in `messages`, so both must
// keep their addresses until forget_handlers has run.
struct ChildView::Handlers {
  ChildView* owner = nullptr;
  ChildViewOptions options;
  // One per page message handler, in the order of options.messages.
  std::vector<std::unique_ptr<std::function<void(const json&)>>> messages;
};

namespace {

GdkRGBA rgba_of(const shell::Color& color) { return {color.red, color.green, color.blue, color.alpha}; }

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  const auto* handlers = static_cast<const ChildView::Handlers*>(data);
  const char* title = webkit_web_view_get_title(view);
  // A view without a title yet makes no call, whereas a missing address is passed on as empty
  // text.
  if (!title || !handlers->options.on_title) return;
  const char* uri = webkit_web_view_get_uri(view);
  handlers->options.on_title(title, uri ? uri : "");
}

void on_uri(WebKitWebView* view, GParamSpec*, gpointer data) {
  const auto* handlers = static_cast<const ChildView::Handlers*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && handlers->options.on_uri) handlers->options.on_uri(uri);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  const auto* handlers = static_cast<const ChildView::Handlers*>(data);
  // WebKit also reports FINISHED after a failed load, so this callback does not mean that the page
  // loaded successfully.
  if (event == WEBKIT_LOAD_FINISHED && handlers->options.on_load_finished) handlers->options.on_load_finished();
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  const auto* handler = static_cast<const std::function<void(const json&)>*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The value crosses from JavaScript as JSON text: a posted {a: 1} arrives as {"a":1}. Undefined,
  // a value with no JSON form and text that does not parse all arrive as null, so the handler
  // never sees a discarded value.
  json payload;
  if (value && !jsc_value_is_undefined(value)) {
    const shell::GCharPtr text(jsc_value_to_json(value, 0));
    if (text) payload = json::parse(text.get(), nullptr, false);
    if (payload.is_discarded()) payload = nullptr;
  }
  (*handler)(payload);
}

// Disconnecting goes by data pointer: the record's address removes all four view signals at once,
// while each message function is its own key on the content manager. A new signal connected with
// other data would need its own disconnect here.
void forget_handlers(WebKitWebView* view, ChildView::Handlers& handlers) {
  g_signal_handlers_disconnect_by_data(view, &handlers);
  if (WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view)) {
    for (const auto& handler : handlers.messages) g_signal_handlers_disconnect_by_data(content, handler.get());
  }
}

// The window took the view along: nothing reaches the handlers any more.
void on_destroy(GtkWidget* widget, gpointer data) {
  auto* handlers = static_cast<ChildView::Handlers*>(data);
  ChildView* owner = handlers->owner;
  forget_handlers(WEBKIT_WEB_VIEW(widget), *handlers);
  // Clearing view_ keeps the later destructor from destroying the same widget again.
  owner->forget_view();
}

}  // namespace

std::unique_ptr<ChildView> ChildView::create(const shell::Window& beside, ChildViewOptions options) {
  shell::expect_main_thread();
  WebKitWebView* main = beside.web_view();
  if (!main) return nullptr;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Scripts injected at document start run before the page's own scripts, and are added here
  // before the view exists, so the first load already has them.
  for (const ChildViewOptions::Script& each : options.scripts) {
    WebKitUserScript* script = webkit_user_script_new(
        each.source.c_str(), each.all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // Both properties can be set only during construction. Sharing the context gives the child the
  // main view's cookies, cache and registered URI schemes.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(main),
                                            "user-content-manager", content, nullptr));
  if (!view) {
    g_object_unref(content);
    return nullptr;
  }
  std::unique_ptr<ChildView> child(new ChildView());
  child->view_ = view;
  child->handlers_ = std::make_unique<Handlers>();
  Handlers& handlers = *child->handlers_;
  handlers.owner = child.get();
  // `options` is moved from here on; everything below must read handlers.options.
  handlers.options = std::move(options);
  if (handlers.options.application_setup) {
    const GdkRGBA background = rgba_of(handlers.options.background);
    webkit_web_view_set_background_color(view, &background);
  }
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), &handlers);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri), &handlers);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &handlers);
  g_signal_connect(view, "destroy", G_CALLBACK(on_destroy), &handlers);
  for (auto& [name, fn] : handlers.options.messages) {
    auto& handler = handlers.messages.emplace_back(std::make_unique<std::function<void(const json&)>>(fn));
    // The signal's detail is the handler's name: "ipc" connects to "script-message-received::ipc".
    // Connecting before registering means that no message can arrive unheard.
    g_signal_connect(content, ("script-message-received::" + name).c_str(), G_CALLBACK(on_message), handler.get());
    webkit_user_content_manager_register_script_message_handler(content, name.c_str());
  }
  // The view holds the content manager from here on.
  g_object_unref(content);
  // A window without a frame bus leaves the child off any bus, yet the permission rule is applied
  // all the same.
  if (handlers.options.application_setup) {
    // The child rides on the frame bus of the window it sits beside.
    if (FrameBusHost* bus = FrameBusHost::of(main)) bus->attach(view);
    apply_permission_rule(view);
  }
  return child;
}

ChildView::~ChildView() {
  // GTK has already destroyed the view and on_destroy has disconnected everything, so nothing is
  // left to do.
  if (!view_) return;
  shell::expect_main_thread();
  // This must precede the destroy call: otherwise its "destroy" signal would run on_destroy and
  // call back into an object that is being destroyed.
  forget_handlers(view_, *handlers_);
  gtk_widget_destroy(GTK_WIDGET(view_));
}

void ChildView::forget_view() { view_ = nullptr; }

void ChildView::load(std::string_view url) {
  shell::expect_main_thread();
  if (view_) shell::load_in_view(view_, url);
}

void ChildView::run_script(std::string_view script) {
  shell::expect_main_thread();
  if (!view_) return;
  // The length is passed because a string_view need not end in a null byte. With no completion
  // callback, the script's result and its errors go unreported.
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

std::string ChildView::uri() const {
  shell::expect_main_thread();
  // Empty text can mean either that the view is gone or that it has no address yet.
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri ? uri : "";
}

std::string ChildView::title() const {
  shell::expect_main_thread();
  const char* title = view_ ? webkit_web_view_get_title(view_) : nullptr;
  return title ? title : "";
}

void ChildView::show() {
  shell::expect_main_thread();
  if (view_) gtk_widget_show(GTK_WIDGET(view_));
}

void ChildView::hide() {
  shell::expect_main_thread();
  if (view_) gtk_widget_hide(GTK_WIDGET(view_));
}

void ChildView::add_to_bar_window(shell::Window& window) {
  shell::expect_main_thread();
  if (!view_ || !window.web_view()) return;
  // The window's own view must already sit in a GtkBox; with any other parent the child is
  // silently not added.
  GtkWidget* box = gtk_widget_get_parent(GTK_WIDGET(window.web_view()));
  if (!box || !GTK_IS_BOX(box)) return;
  // A gtk_widget_show_all on the window skips this view, so its visibility is left to show() and
  // hide().
  gtk_widget_set_no_show_all(GTK_WIDGET(view_), TRUE);
  // Expand and fill give the child the space the bar leaves: in a vertical box 800 pixels high
  // with a 40 pixel bar, it gets 760.
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
}

void ChildView::place_over_page(const shell::Window& main_window, double x, double y, double width, double height) {
  shell::expect_main_thread();
  if (view_ && main_window.web_view()) place(GTK_WIDGET(main_window.web_view()), GTK_WIDGET(view_), x, y, width, height);
}

std::optional<PanelRect> ChildView::placed_rect() const {
  shell::expect_main_thread();
  // The qualifier is needed because the member of the same name hides the free function inside
  // this class.
  return view_ ? webview::placed_rect(GTK_WIDGET(view_)) : std::nullopt;
}

void make_bar_window(shell::Window& window, int bar_height, shell::Color bar_background) {
  shell::expect_main_thread();
  if (!window.web_view()) return;
  GtkWidget* bar = GTK_WIDGET(window.web_view());
  GtkWidget* box = gtk_widget_get_parent(bar);
  // A width of -1 sets no width request. The height is only a minimum, so expansion is also turned
  // off below; otherwise the bar could take a share of the spare height.
  gtk_widget_set_size_request(bar, -1, bar_height);
  gtk_widget_set_no_show_all(bar, TRUE);
  if (box && GTK_IS_BOX(box)) gtk_box_set_child_packing(GTK_BOX(box), bar, FALSE, TRUE, 0, GTK_PACK_START);
  const GdkRGBA background = rgba_of(bar_background);
  webkit_web_view_set_background_color(window.web_view(), &background);
}

void show_bar_window(shell::Window& window, bool bar_shown) {
  shell::expect_main_thread();
  if (!window.gtk_window()) return;
  // The window and the box are shown one by one, leaving the child view as it was; the caller
  // shows that with ChildView::show().
  gtk_widget_show(GTK_WIDGET(window.gtk_window()));
  if (!window.web_view()) return;
  if (GtkWidget* box = gtk_widget_get_parent(GTK_WIDGET(window.web_view()))) gtk_widget_show(box);
  set_bar_shown(window, bar_shown);
}

void set_bar_shown(shell::Window& window, bool shown) {
  shell::expect_main_thread();
  if (!window.web_view()) return;
  // A hidden widget takes no room in a GtkBox, so hiding the bar hands its height to the child,
  // and the bar's page stays loaded.
  if (shown) {
    gtk_widget_show(GTK_WIDGET(window.web_view()));
  } else {
    gtk_widget_hide(GTK_WIDGET(window.web_view()));
  }
}

bool has_panel_overlay(const shell::Window& main_window) {
  shell::expect_main_thread();
  return panel_overlay(main_window) != nullptr;
}

}  // namespace td::webview
