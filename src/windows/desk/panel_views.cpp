#include "windows/desk/panel_views.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/port_config.h"
#include "net/url_parts.h"
#include "shell/main_thread.h"
#include "shell/script_call.h"
#include "shell/shell.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_setup.h"
#include "webview/window/panel_layer.h"
#include "windows/desk/scripts.h"
#include "windows/windows.h"

namespace td::windows {
namespace {

using nlohmann::json;
using Answer = std::expected<json, std::string>;

// What a panel web view keeps: the application its title events go to and its label.
struct PanelView {
  WebKitWebView* view = nullptr;
  shell::AppHandle app;
  std::string label;
};

// The panel web views by label; main thread only.
std::map<std::string, std::unique_ptr<PanelView>, std::less<>>& panel_views() {
  static std::map<std::string, std::unique_ptr<PanelView>, std::less<>> views;
  return views;
}

struct ZoomedSet {
  std::mutex mutex;
  std::set<std::string, std::less<>> labels;
};
ZoomedSet& zoomed() {
  static ZoomedSet set;
  return set;
}
bool is_zoomed(std::string_view label) {
  std::lock_guard lock(zoomed().mutex);
  return zoomed().labels.contains(label);
}
void set_zoomed(const std::string& label, bool on) {
  std::lock_guard lock(zoomed().mutex);
  if (on) {
    zoomed().labels.insert(label);
  } else {
    zoomed().labels.erase(label);
  }
}

std::shared_ptr<shell::Window> main_window() {
  auto& shell = shell::Shell::instance();
  if (auto td = shell.window("td"); td && td->alive()) return td;
  if (auto main = shell.window("main"); main && main->alive()) return main;
  return nullptr;
}

double main_scale(const std::shared_ptr<shell::Window>& main) {
  return main && main->web_view() ? page_scale(webkit_web_view_get_zoom_level(main->web_view())) : 1.0;
}

void place(WebKitWebView* view, const LogicalRect& rect) {
  webview::place(GTK_WIDGET(view), rect.x, rect.y, rect.width, rect.height);
}

std::string text_arg(const json& args, std::string_view name) {
  const auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}
double number_arg(const json& args, std::string_view name) {
  const auto it = args.find(name);
  return it != args.end() && it->is_number() ? it->get<double>() : 0.0;
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  const auto* panel = static_cast<const PanelView*>(data);
  const char* title = webkit_web_view_get_title(view);
  const char* uri = webkit_web_view_get_uri(view);
  if (!title || !panel->app) return;
  panel->app->emit("panel-webview-title", {{"label", panel->label}, {"title", title}, {"url", uri ? uri : ""}});
}

// The fullscreen hook's report takes the road a fullscreen report of the control API takes: the
// event whose listener enlarges or restores the panel, for the panel the message came from.
void on_fullscreen_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  const auto* panel = static_cast<const PanelView*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  const bool on = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (panel->app) panel->app->emit("panel-webview-fullscreen", {{"label", panel->label}, {"on", on}});
}

void run_script(WebKitWebView* view, const char* script) {
  webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void set_fullscreen(const shell::AppHandle& app, const std::string& label, bool on) {
  shell::expect_main_thread();
  const auto main = main_window();
  if (!main) return;
  const auto it = panel_views().find(label);
  if (it == panel_views().end()) return;
  const double z = main_scale(main);
  if (!on) {
    set_zoomed(label, false);
    base::log("[panel-webview] {} -> restore (frontend sync will reposition)", label);
    if (app) app->emit("panel-webview-zoom", {{"label", label}, {"on", false}});
    return;
  }
  std::optional<std::pair<double, double>> inner;
  if (const auto size = main->inner_size()) inner = std::pair{size->width, size->height};
  const LogicalRect rect = panel_zoom_rect(inner);
  place(it->second->view, rect);
  set_zoomed(label, true);
  base::log("[panel-webview] {} -> 90% dialog (toast strip reserved on top)", label);
  if (app) {
    app->emit("panel-webview-zoom", {{"label", label},
                                     {"on", true},
                                     {"x", rect.x / z},
                                     {"y", rect.y / z},
                                     {"w", rect.width / z},
                                     {"h", rect.height / z}});
  }
}

Answer sync(const json& args, const shell::AppHandle& app) {
  const std::string label = panel_wv_label(text_arg(args, "panelId"));
  const auto visible_arg = args.find("visible");
  const bool visible = visible_arg != args.end() && visible_arg->is_boolean() && visible_arg->get<bool>();
  if (is_zoomed(label)) {
    if (visible) return json{{"ok", true}, {"existed", true}, {"zoomed", true}};
    set_zoomed(label, false);
    base::log("[panel-webview] {} hidden while zoomed -> auto-exit fullscreen", label);
  }
  const auto main = main_window();
  const LogicalRect rect = panel_sync_rect(number_arg(args, "x"), number_arg(args, "y"), number_arg(args, "w"),
                                           number_arg(args, "h"), main_scale(main), visible);
  if (auto it = panel_views().find(label); it != panel_views().end()) {
    // Sync never navigates: the page's address stays.
    place(it->second->view, rect);
    return json{{"ok", true}, {"existed", true}};
  }
  if (!main || !main->web_view()) return std::unexpected(std::string("main window not found"));
  const std::string url = text_arg(args, "url");
  const auto parts = net::parse_url(url);
  if (!parts) return std::unexpected(std::string("bad url: not an absolute URL"));
  if (!webview::panel_overlay()) return std::unexpected(std::string("add_child failed: the main window has no overlay"));

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string hook = shell::script_call(fullscreen_hook_script(), json::object());
  WebKitUserScript* script = webkit_user_script_new(hook.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The main view's context: the same cookies and storage as the editor page. No invoke bridge:
  // a panel shows pages of any origin.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                            webkit_web_view_get_context(main->web_view()), "user-content-manager",
                                            content, nullptr));
  // The view holds the content manager from here on.
  g_object_unref(content);
  if (!view) return std::unexpected(std::string("add_child failed: the web view could not be created"));
  const GdkRGBA background{18.0 / 255, 24.0 / 255, 31.0 / 255, 1};
  webkit_web_view_set_background_color(view, &background);
  webview::attach(view);
  webview::apply_permission_rule(view);
  auto panel = std::make_unique<PanelView>(PanelView{view, app, label});
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), panel.get());
  g_signal_connect(content, "script-message-received::tdPanelFullscreen", G_CALLBACK(on_fullscreen_report), panel.get());
  webkit_user_content_manager_register_script_message_handler(content, "tdPanelFullscreen");
  panel_views().emplace(label, std::move(panel));
  webkit_web_view_load_uri(view, url.c_str());
  place(view, rect);
  gtk_widget_show(GTK_WIDGET(view));
  base::log("[panel-webview] created {} -> {}", label, url);
  return json{{"ok", true}, {"existed", false}};
}

Answer nav(const json& args, const shell::AppHandle& app) {
  const std::string label = panel_wv_label(text_arg(args, "panelId"));
  const auto it = panel_views().find(label);
  if (it == panel_views().end()) return std::unexpected("no panel webview " + label);
  WebKitWebView* view = it->second->view;
  set_zoomed(label, false);
  const std::string action = text_arg(args, "action");
  if (action == "go") {
    const auto url = args.find("url");
    if (url == args.end() || !url->is_string()) return std::unexpected(std::string("go requires url"));
    if (!net::parse_url(url->get<std::string>())) return std::unexpected(std::string("bad url: not an absolute URL"));
    webkit_web_view_load_uri(view, url->get_ref<const std::string&>().c_str());
  } else if (action == "back") {
    run_script(view, "history.back()");
  } else if (action == "forward") {
    run_script(view, "history.forward()");
  } else if (action == "reload") {
    run_script(view, "location.reload()");
  } else if (action == "exitfs") {
    run_script(view, "try{document.exitFullscreen&&document.exitFullscreen()}catch(e){}");
    set_fullscreen(app, label, false);
  } else if (action == "enterfs") {
    set_fullscreen(app, label, true);
  } else {
    return std::unexpected("unknown action " + action);
  }
  return json{{"ok", true}};
}

Answer close(const json& args) {
  const std::string label = panel_wv_label(text_arg(args, "panelId"));
  set_zoomed(label, false);
  if (auto it = panel_views().find(label); it != panel_views().end()) {
    gtk_widget_destroy(GTK_WIDGET(it->second->view));
    panel_views().erase(it);
    base::log("[panel-webview] closed {}", label);
  }
  return json{{"ok", true}};
}

boost::asio::awaitable<Answer> run_panel_command(std::string name, json args, shell::AppHandle app) {
  // Every web view step runs on the main thread; the command's task waits without holding it.
  auto step = [name = std::move(name), args = std::move(args), app = std::move(app)]() -> Answer {
    if (name == "panel_webview_sync") return sync(args, app);
    if (name == "panel_webview_nav") return nav(args, app);
    if (name == "panel_webview_close") return close(args);
    return std::unexpected("Command " + name + " not found");
  };
  co_return co_await shell::on_main_async(std::move(step));
}

std::vector<std::string> zoomed_labels() {
  std::lock_guard lock(zoomed().mutex);
  return {zoomed().labels.begin(), zoomed().labels.end()};
}

}  // namespace

std::string panel_wv_label(std::string_view panel_id) {
  std::string label = "panelwv-";
  // One "-" per character, whatever its encoded length: continuation bytes add nothing.
  for (unsigned char c : panel_id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      label += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80) {
      label += '-';
    }
  }
  return label;
}

double page_scale(double zoom) { return std::isfinite(zoom) && zoom > 0.2 ? zoom : 1.0; }

LogicalRect panel_sync_rect(double x, double y, double w, double h, double scale, bool visible) {
  if (!visible) return {-32000, -32000, 1, 1};
  return {x * scale, y * scale, std::max(w * scale, 1.0), std::max(h * scale, 1.0)};
}

LogicalRect panel_zoom_rect(std::optional<std::pair<double, double>> inner) {
  const auto [W, H] = inner.value_or(std::pair{1200.0, 800.0});
  const double y = std::max(0.05 * H, 84.0);
  return {0.05 * W, y, std::max(0.9 * W, 1.0), std::max(H - y - 0.05 * H, 1.0)};
}

void zorder_probe(bool on) {
  shell::expect_main_thread();
  static WebKitWebView* probe = nullptr;
  if (!on) {
    if (probe) gtk_widget_destroy(GTK_WIDGET(probe));
    probe = nullptr;
    base::log("[zorder-probe] closed");
    return;
  }
  const auto first = panel_views().begin();
  if (first == panel_views().end()) {
    base::log("[zorder-probe] no panelwv-* webview to overlap");
    return;
  }
  const auto main = main_window();
  if (!main || !main->web_view()) return;
  const auto bounds = webview::placed_rect(GTK_WIDGET(first->second->view));
  if (!bounds) {
    base::log("[zorder-probe] could not read panel bounds");
    return;
  }
  if (probe) {
    base::log("[zorder-probe] add_child failed: a web view labelled zorder-probe already exists");
    return;
  }
  const LogicalRect rect{bounds->x + 60.0, bounds->y + 60.0, std::max(bounds->width - 120.0, 120.0),
                         std::max(bounds->height - 120.0, 120.0)};
  probe = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(main->web_view()),
                                       nullptr));
  const std::string url = "http://127.0.0.1:" + std::to_string(base::PortConfig::load().control) + "/console";
  webkit_web_view_load_uri(probe, url.c_str());
  place(probe, rect);
  gtk_widget_show(GTK_WIDGET(probe));
  base::log("[zorder-probe] created OVER {} at {},{} {}x{} — if visible, later-created child is ON TOP", first->first,
            rect.x, rect.y, rect.width, rect.height);
}

WebKitWebView* panel_view(std::string_view label) {
  const auto it = panel_views().find(label);
  return it == panel_views().end() ? nullptr : it->second->view;
}

void install_panel_views() {
  panel_commands().install({.run = run_panel_command});
  panel_zoom().install({.zoomed_labels = zoomed_labels, .set_fullscreen = set_fullscreen});
}

}  // namespace td::windows
