#include "windows/desk/tbw_windows.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/module_info.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "net/url_parts.h"
#include "shell/main_thread.h"
#include "shell/origins.h"
#include "shell/script_call.h"
#include "shell/shell.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_setup.h"
#include "windows/desk/desk.h"
#include "windows/desk/panel_views.h"
#include "windows/desk/scripts.h"
#include "windows/desk/window_icon.h"
#include "windows/tab_registry.h"
#include "windows/wiki_links.h"
#include "windows/windows.h"

namespace td::windows {
namespace {

using nlohmann::json;

constexpr int kChromeHeight = 44;

// A tab's web view and what its followers need to know of it.
struct TabView {
  std::string window;
  std::uint32_t id = 0;
  WebKitWebView* view = nullptr;
};

struct TbwWindow {
  std::string label;
  std::shared_ptr<shell::Window> window;  // its own web view is the chrome bar
  GtkWidget* box = nullptr;
  bool chrome_shown = false;
  std::map<std::uint32_t, std::unique_ptr<TabView>> tabs;
  shell::AppHandle app;
  // Where the window system last put the window: a change of it is a move.
  std::optional<std::pair<int, int>> position;
};

// The open windows by label; main thread only.
std::map<std::string, std::unique_ptr<TbwWindow>, std::less<>>& tbw_windows() {
  static std::map<std::string, std::unique_ptr<TbwWindow>, std::less<>> windows;
  return windows;
}

TbwWindow* find_window(std::string_view label) {
  const auto it = tbw_windows().find(label);
  return it == tbw_windows().end() ? nullptr : it->second.get();
}

// A page of the control API for the window (its chrome bar, its tooltip card).
std::string window_page_url(std::string_view path, std::string_view label) {
  // The label's characters are URL-safe by the label rule; encode anyway.
  std::string encoded;
  for (unsigned char c : label) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return fmt::format("http://127.0.0.1:{}{}?label={}", base::PortConfig::load().control, path, encoded);
}

std::string chrome_url(std::string_view label) { return window_page_url("/tbw/chrome", label); }

std::string tip_label(std::string_view label) { return std::string(label) + "-tip"; }

std::shared_ptr<shell::Window> tip_window(std::string_view label) {
  auto tip = shell::Shell::instance().window(tip_label(label));
  return tip && tip->alive() ? tip : nullptr;
}

void hide_tip(std::string_view label) {
  if (auto tip = tip_window(label)) tip->hide();
}

void close_tip(std::string_view label) {
  if (auto tip = tip_window(label)) tip->destroy();
}

constexpr double kTipWidth = 366;
constexpr double kTipHeight = 100;

// The borderless, transparent card window above the window that never takes the focus; hidden
// until the first placement shows it.
std::shared_ptr<shell::Window> make_tip_window(const TbwWindow& w) {
  shell::WindowOptions options;
  options.label = tip_label(w.label);
  options.url = window_page_url("/tbw/tip", w.label);
  options.title = "Tab";
  options.inner_size = {kTipWidth, kTipHeight};
  options.resizable = false;
  options.decorations = false;
  options.center = false;
  options.visible = false;
  auto made = shell::Shell::instance().create_window(options);
  if (!made) {
    base::log("[tbw-tip] could not make the tip window for {}: {}", w.label, made.error());
    return nullptr;
  }
  GtkWindow* gtk = (*made)->gtk_window();
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(gtk)))) {
    gtk_widget_set_visual(GTK_WIDGET(gtk), rgba);
  }
  gtk_window_set_type_hint(gtk, GDK_WINDOW_TYPE_HINT_TOOLTIP);
  gtk_window_set_accept_focus(gtk, FALSE);
  gtk_window_set_focus_on_map(gtk, FALSE);
  gtk_window_set_skip_taskbar_hint(gtk, TRUE);
  gtk_window_set_skip_pager_hint(gtk, TRUE);
  gtk_window_set_transient_for(gtk, w.window->gtk_window());
  (*made)->set_background({0, 0, 0, 0});
  return *made;
}

struct Speeds {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> mode;  // by window label: the mode last applied
};
Speeds& speeds() {
  static Speeds value;
  return value;
}

constexpr int kSlowCap = 4;

std::string host_title(std::string_view url) {
  const auto parts = net::parse_url(url);
  return parts && !parts->host.empty() ? parts->host : std::string("Browse");
}

void set_window_title(TbwWindow& w, std::string_view title) {
  if (w.window && w.window->alive()) w.window->set_title(title);
}

void switch_tab(TbwWindow& w, std::uint32_t id) {
  tbw_tab_activate(w.label, id);
  for (auto& [tab_id, tab] : w.tabs) {
    if (tab_id == id) {
      gtk_widget_show(GTK_WIDGET(tab->view));
    } else {
      gtk_widget_hide(GTK_WIDGET(tab->view));
    }
  }
  const auto snapshot = tbw_tabs_snapshot(w.label);
  if (!snapshot) return;
  for (const TbwTab& tab : snapshot->tabs) {
    if (tab.id != id) continue;
    if (!tab.title.empty()) {
      set_window_title(w, tab.title);
    } else {
      const auto parts = net::parse_url(tab.url);
      set_window_title(w, parts ? parts->host : std::string("Browse"));
    }
  }
}

void on_tab_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  const auto* tab = static_cast<const TabView*>(data);
  const char* title = webkit_web_view_get_title(view);
  if (!title) return;
  tbw_set_title(tab->window, tab->id, title);
  if (std::string_view(title).find_first_not_of(" \t\r\n") == std::string_view::npos) return;
  // An inactive tab's title changes only the registry.
  const auto snapshot = tbw_tabs_snapshot(tab->window);
  if (snapshot && snapshot->active != tab->id) return;
  if (TbwWindow* w = find_window(tab->window)) set_window_title(*w, title);
}

void on_tab_uri(WebKitWebView* view, GParamSpec*, gpointer data) {
  const auto* tab = static_cast<const TabView*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !*uri || std::string_view(uri).starts_with("about:")) return;
  tbw_set_url(tab->window, tab->id, uri);
}

void chrome_toggle(std::string_view label);

// A page that loads after the last refresh starts uncapped: its window's cap goes to it again.
void on_tab_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) frame_caps_apply_soon();
}

void on_chrome_toggle_key(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  chrome_toggle(static_cast<const TabView*>(data)->window);
}

// The URL parser knows only the schemes it can fetch; the application's own tool windows open on
// its embedded pages, which only their window's first tab may load.
bool app_page(const std::string& url) { return shell::origin_of(url) == std::string(shell::kAppOrigin); }

std::expected<std::uint32_t, std::string> add_tab(TbwWindow& w, const std::string& url, bool app_page_allowed = false) {
  if (!net::parse_url(url) && !(app_page_allowed && app_page(url))) return std::unexpected("Bad URL: not an absolute URL");
  const std::uint32_t id = tbw_tab_add(w.label, url);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string key_script = shell::script_call(chrome_toggle_key_script(), json::object());
  const std::string cap_script = shell::script_call(frame_cap_script(), json::object());
  for (const auto& [text, frames] : {std::pair{&key_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME},
                                     std::pair{&cap_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES}}) {
    WebKitUserScript* script = webkit_user_script_new(text->c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                      nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // Same context as the chrome bar's; no invoke bridge, since a tab shows pages of any origin.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                            webkit_web_view_get_context(w.window->web_view()), "user-content-manager",
                                            content, nullptr));
  if (!view) {
    g_object_unref(content);
    return std::unexpected("content webview: the web view could not be created");
  }
  const GdkRGBA background{18.0 / 255, 24.0 / 255, 31.0 / 255, 1};
  webkit_web_view_set_background_color(view, &background);
  auto tab = std::make_unique<TabView>(TabView{w.label, id, view});
  g_signal_connect(view, "notify::title", G_CALLBACK(on_tab_title), tab.get());
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_tab_uri), tab.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_tab_load_changed), nullptr);
  g_signal_connect(content, "script-message-received::tdChromeToggle", G_CALLBACK(on_chrome_toggle_key), tab.get());
  webkit_user_content_manager_register_script_message_handler(content, "tdChromeToggle");
  g_object_unref(content);
  webview::attach(view);
  webview::apply_permission_rule(view);
  // Shown and hidden by the tab switch alone: a window brought forward shows all its widgets.
  gtk_widget_set_no_show_all(GTK_WIDGET(view), TRUE);
  gtk_box_pack_start(GTK_BOX(w.box), GTK_WIDGET(view), TRUE, TRUE, 0);
  webkit_web_view_load_uri(view, url.c_str());
  w.tabs.emplace(id, std::move(tab));
  switch_tab(w, id);
  return id;
}

void chrome_toggle(std::string_view label) {
  TbwWindow* w = find_window(label);
  if (!w) {
    base::log("[tbw] chrome-toggle: no window '{}'", label);
    return;
  }
  GtkWidget* chrome = GTK_WIDGET(w->window->web_view());
  if (w->chrome_shown) {
    gtk_widget_hide(chrome);
    w->chrome_shown = false;
    base::log("[tbw] chrome HIDDEN on '{}'", label);
    return;
  }
  // A bar never shown has not loaded its page yet.
  const char* uri = webkit_web_view_get_uri(w->window->web_view());
  if (!uri || std::string_view(uri).find("/tbw/chrome") == std::string_view::npos) w->window->load_url(chrome_url(label));
  gtk_widget_show(chrome);
  w->chrome_shown = true;
  base::log("[tbw] chrome REVEALED on '{}'", label);
}

void close_tab(TbwWindow& w, std::uint32_t t) {
  if (auto it = w.tabs.find(t); it != w.tabs.end()) {
    gtk_widget_destroy(GTK_WIDGET(it->second->view));
    w.tabs.erase(it);
  }
  const auto active_before = tbw_active_tab(w.label);
  const std::size_t left = tbw_tab_remove(w.label, t);
  if (left > 0) {
    if (active_before == t) {
      if (const auto active = tbw_active_tab(w.label)) switch_tab(w, *active);
    }
    return;
  }
  const std::string label = w.label;
  w.window->close();
  base::log("[tbw] last tab closed: window '{}' closed", label);
}

void nav_action(const std::string& label, const std::string& action, const std::optional<std::string>& url,
                std::optional<std::uint32_t> tab) {
  TbwWindow* w = find_window(label);
  if (!w) {
    base::log("[tbw] nav '{}' ignored: no window {}", action, label);
    return;
  }
  const std::uint32_t active = tbw_active_tab(label).value_or(0);
  const auto active_view = [&]() -> WebKitWebView* {
    const auto it = w->tabs.find(active);
    return it == w->tabs.end() ? nullptr : it->second->view;
  };
  const auto run = [&](const char* script) {
    if (WebKitWebView* view = active_view()) {
      webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  };
  if (action == "go") {
    if (url && net::parse_url(*url)) {
      if (WebKitWebView* view = active_view()) webkit_web_view_load_uri(view, url->c_str());
    }
  } else if (action == "back") {
    run("history.back()");
  } else if (action == "forward") {
    run("history.forward()");
  } else if (action == "reload") {
    run("location.reload()");
  } else if (action == "new-tab") {
    if (auto added = add_tab(*w, url.value_or(wiki_link_settings().get()->wiki_home())); !added) {
      base::log("[tbw] new-tab failed: {}", added.error());
    }
  } else if (action == "close-tab") {
    close_tab(*w, tab.value_or(active));
  } else if (action == "switch-tab") {
    if (tab) switch_tab(*w, *tab);
  } else if (action == "move") {
    const auto live = tbw_get_url(label);
    if (!live || live->empty()) {
      base::log("[tbw] move ignored: no live URL for {}", label);
      return;
    }
    std::string title, favicon;
    if (const auto snapshot = tbw_tabs_snapshot(label)) {
      for (const TbwTab& t : snapshot->tabs) {
        if (t.id == snapshot->active) {
          title = t.title;
          favicon = t.favicon;
        }
      }
    }
    if (w->app) {
      w->app->emit("browser-open-request", {{"url", *live},
                                            {"fresh", false},
                                            {"force", false},
                                            {"must_show", true},
                                            {"trigger", "tbw-move"},
                                            {"id", "tbw-move:" + label},
                                            {"page_title", title},
                                            {"page_favicon", favicon}});
    }
    if (auto main = shell::Shell::instance().window("td"); main && main->alive()) main->focus();
  }
}

const json* member(const json& payload, std::string_view name) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(name);
  return it == payload.end() ? nullptr : &*it;
}
std::optional<std::string> text_member(const json& payload, std::string_view name) {
  const json* value = member(payload, name);
  return value && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
}

void on_open(const shell::AppHandle& app, const json& payload) {
  const std::string url = text_member(payload, "url").value_or("");
  const json* chromeless = member(payload, "chromeless");
  const json* width = member(payload, "width");
  const json* height = member(payload, "height");
  std::optional<TbwSize> size;
  // A size of 200 or less in either direction is ignored as a whole.
  if (width && height && width->is_number() && height->is_number() && width->get<double>() > 200 &&
      height->get<double>() > 200) {
    size = TbwSize{width->get<double>(), height->get<double>()};
  }
  auto built = build_tbw_window_opts(app, url, text_member(payload, "label"),
                                     chromeless && chromeless->is_boolean() && chromeless->get<bool>(),
                                     text_member(payload, "title"), size);
  if (!built) base::log("[tbw] open via event failed: {}", built.error());
}

// The standalone windows that take a cap (not their tooltip windows), with their focus. Main thread.
std::vector<std::pair<std::string, bool>> capped_windows() {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& [label, w] : tbw_windows()) {
    if (!label.starts_with("tbw-") || label.ends_with("-tip")) continue;
    out.emplace_back(label, w->window && w->window->alive() && w->window->is_focused());
  }
  return out;
}

// Every tab of each listed window gets its cap. Main thread.
void send_caps(const std::vector<std::pair<std::string, int>>& caps) {
  for (const auto& [label, cap] : caps) {
    const TbwWindow* w = find_window(label);
    if (!w) continue;
    const std::string script = shell::script_call(set_frame_cap_script(), {{"cap", cap}});
    for (const auto& [id, tab] : w->tabs) {
      webkit_web_view_evaluate_javascript(tab->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }
}

void position_tip(const std::string& label, bool show, double x, double y) {
  base::log("[tbw-tip] request label={} show={} x={} y={}", label, show, x, y);
  auto tip = tip_window(label);
  TbwWindow* w = find_window(label);
  // Made at the first request to show it, for a window whose chrome bar asks for it.
  if (!tip && show && w && w->chrome_shown) tip = make_tip_window(*w);
  if (!tip) {
    base::log("[tbw-tip] no tip window for {}", label);
    return;
  }
  if (!show) {
    tip->hide();
    return;
  }
  if (!w || !w->window || !w->window->alive()) {
    base::log("[tbw-tip] no main window {}", label);
    return;
  }
  if (const auto card = tbw_get_tip(label)) {
    const json args = {{"favicon", card->favicon}, {"title", card->title}, {"url", card->url}};
    tip->eval(shell::script_call(set_tip_script(), args), [](shell::EvalResult) {});
  }
  const double sf = w->window->scale_factor();
  TipCorner corner{0, 0};
  if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w->window->gtk_window()))) {
    int ox = 0;
    int oy = 0;
    gdk_window_get_origin(native, &ox, &oy);  // logical pixels
    corner = {static_cast<std::int64_t>(ox) * static_cast<std::int64_t>(sf),
              static_cast<std::int64_t>(oy) * static_cast<std::int64_t>(sf)};
  }
  const TipCorner at = tip_position(corner, sf, x, y);
  // GTK places windows in logical pixels.
  gtk_window_move(tip->gtk_window(), static_cast<int>(std::lround(at.x / sf)), static_cast<int>(std::lround(at.y / sf)));
  gtk_widget_show(GTK_WIDGET(tip->gtk_window()));
  gtk_window_set_keep_above(tip->gtk_window(), TRUE);
  base::log("[tbw-tip] shown at {},{} (sf={})", at.x, at.y, sf);
}

void on_close(const shell::AppHandle&, const json& payload) {
  const auto label = text_member(payload, "label");
  if (!label) return;
  if (auto window = shell::Shell::instance().window(*label); window && window->alive()) window->close();
}

void on_close_tab(const shell::AppHandle&, const json& payload) {
  const auto label = text_member(payload, "label");
  if (!label) return;
  if (tbw_tab_count(*label) < 2) {
    if (auto window = shell::Shell::instance().window(*label); window && window->alive()) {
      window->close();
      base::log("[tbw] closed '{}' (+tip) after move-to-surface", *label);
    }
    return;
  }
  nav_action(*label, "close-tab", std::nullopt, std::nullopt);
  base::log("[tbw] closed the moved TAB in '{}' (window stays)", *label);
}

void on_chrome_toggle(const shell::AppHandle&, const json& payload) {
  if (const auto label = text_member(payload, "label")) chrome_toggle(*label);
}

void on_nav(const shell::AppHandle&, const json& payload) {
  const auto label = text_member(payload, "label");
  if (!label || label->empty()) return;
  const std::string action = text_member(payload, "action").value_or("");
  if (action == "tip-show" || action == "tip-hide") {
    const json* x = member(payload, "x");
    const json* y = member(payload, "y");
    position_tip(*label, action == "tip-show", x && x->is_number() ? x->get<double>() : 0,
                 y && y->is_number() ? y->get<double>() : 44);
    return;
  }
  const json* tab = member(payload, "tab");
  std::optional<std::uint32_t> tab_id;
  // A non-negative whole number, its low 32 bits; a fraction or a negative number is none.
  if (tab && tab->is_number_unsigned()) {
    tab_id = static_cast<std::uint32_t>(tab->get<std::uint64_t>());
  } else if (tab && tab->is_number_integer() && tab->get<std::int64_t>() >= 0) {
    tab_id = static_cast<std::uint32_t>(tab->get<std::int64_t>());
  }
  nav_action(*label, action, text_member(payload, "url"), tab_id);
}

void on_zorder_probe(const shell::AppHandle&, const json& payload) {
  const json* on = member(payload, "on");
  zorder_probe(on && on->is_boolean() && on->get<bool>());
}

std::expected<json, std::string> answer_view_command(std::string_view name, const json&, const shell::AppHandle&) {
  return std::unexpected(fmt::format("Command {} not found", name));
}

boost::asio::awaitable<std::expected<json, std::string>> run_view_command(std::string name, json args,
                                                                         shell::AppHandle app) {
  if (name != "open_webview_window") co_return std::unexpected(std::string(base::kNotAvailable));
  auto open = [url = args.value("url", std::string()), app] {
    return build_tbw_window_opts(app, url, std::nullopt, false, std::nullopt, std::nullopt);
  };
  co_return co_await shell::on_main_async(std::move(open));
}

}  // namespace

TbwSize clamp_tbw_size(TbwSize asked, std::optional<TbwSize> monitor) {
  if (!monitor) return asked;
  return {std::min(asked.width, std::floor(monitor->width * 0.92)), std::min(asked.height, std::floor(monitor->height * 0.88))};
}

bool valid_window_label(std::string_view label) {
  if (label.empty()) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::expected<json, std::string> build_tbw_window_opts(const shell::AppHandle& app, const std::string& url,
                                                      std::optional<std::string> label, bool chromeless,
                                                      std::optional<std::string> title, std::optional<TbwSize> size) {
  shell::expect_main_thread();
  if (url.empty()) return std::unexpected(std::string("missing url"));
  const std::string name = label.value_or(new_tbw_label());
  const std::string window_title = title.value_or(host_title(url));
  std::optional<TbwSize> monitor;
  if (GdkDisplay* display = gdk_display_get_default()) {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (!primary && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
    if (primary) {
      GdkRectangle area{};
      gdk_monitor_get_geometry(primary, &area);  // logical pixels
      monitor = TbwSize{static_cast<double>(area.width), static_cast<double>(area.height)};
    }
  }
  const TbwSize inner = clamp_tbw_size(size.value_or(TbwSize{}), monitor);
  if (!valid_window_label(name)) return std::unexpected("Failed to create window: the label " + name + " is not allowed");
  shell::WindowOptions options;
  options.label = name;
  options.webview_label = name + "-chrome";
  options.url = chromeless ? std::string() : chrome_url(name);
  options.title = window_title;
  options.inner_size = {inner.width, inner.height};
  options.center = true;
  options.visible = false;
  auto window = shell::Shell::instance().create_window(options);
  if (!window) return std::unexpected("Failed to create window: " + window.error());
  auto w = std::make_unique<TbwWindow>();
  w->label = name;
  w->window = *window;
  w->app = app;
  GtkWidget* chrome = GTK_WIDGET((*window)->web_view());
  w->box = gtk_widget_get_parent(chrome);
  // The bar keeps its 44 pixels however the box shares out the window's height.
  gtk_widget_set_size_request(chrome, -1, kChromeHeight);
  gtk_widget_set_no_show_all(chrome, TRUE);
  gtk_box_set_child_packing(GTK_BOX(w->box), chrome, FALSE, TRUE, 0, GTK_PACK_START);
  const GdkRGBA background{18.0 / 255, 24.0 / 255, 31.0 / 255, 1};
  webkit_web_view_set_background_color((*window)->web_view(), &background);
  TbwWindow* raw = w.get();
  tbw_windows().emplace(name, std::move(w));
  tbw_window_opened(name);
  (*window)->on_destroy([name] {
    close_tip(name);
    tbw_window_closed(name);
    tbw_windows().erase(name);
    frame_caps_apply_soon();
  });
  (*window)->on_close_request([name] {
    close_tip(name);
    return false;
  });
  (*window)->on_focus_change([name](bool focused) {
    if (!focused) hide_tip(name);
    frame_caps_apply_soon();
  });
  (*window)->on_frame_change([name](const shell::WindowFrame& frame) {
    TbwWindow* w = find_window(name);
    if (!w) return;
    const std::pair<int, int> now{frame.x, frame.y};
    const bool moved = w->position && *w->position != now;
    w->position = now;
    if (!moved) return;
    hide_tip(name);
    frame_caps_apply_soon();
  });
  (void)(*window)->set_icon_png(window_icon_png());
  gtk_widget_show(GTK_WIDGET((*window)->gtk_window()));
  gtk_widget_show(raw->box);
  // The shell shows the window's own web view, which here is the bar.
  if (chromeless) {
    gtk_widget_hide(chrome);
  } else {
    gtk_widget_show(chrome);
    raw->chrome_shown = true;
  }
  auto tab = add_tab(*raw, url, chromeless);
  gtk_window_present((*window)->gtk_window());
  if (!tab) return std::unexpected(tab.error());
  base::log("[tbw] Created mini-browser '{}' (shown+focused) → {}", name,
            base::utf8_prefix(base::mask_url_secrets(url), 80));
  return json{{"ok", true}, {"label", name}, {"title", window_title}};
}

TipCorner tip_position(TipCorner corner, double scale, double x, double y) {
  const auto offset = [scale](double v) -> std::int64_t {
    const double product = v * scale;
    if (std::isnan(product)) return 0;
    if (product >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
      return std::numeric_limits<std::int32_t>::max();
    }
    if (product <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
      return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(product);
  };
  return {corner.x + offset(x), corner.y + offset(y)};
}

boost::asio::awaitable<void> frame_caps_apply_all() {
  auto on_main = [] { return capped_windows(); };
  const std::vector<std::pair<std::string, bool>> windows = co_await shell::on_main_async(std::move(on_main));
  std::vector<std::pair<std::string, int>> caps;
  {
    std::lock_guard lock(speeds().mutex);
    auto& modes = speeds().mode;
    std::erase_if(modes, [&](const auto& entry) {
      return std::ranges::none_of(windows, [&](const auto& w) { return w.first == entry.first; });
    });
    for (const auto& [label, in_front] : windows) {
      const std::string mode = in_front ? "full (in front)" : "slow";
      if (std::string& last = modes[label]; last != mode) {
        base::log("[tbw-speed] {} -> {}", label, mode);
        last = mode;
      }
      caps.emplace_back(label, in_front ? 0 : kSlowCap);
    }
  }
  shell::post_to_main([caps = std::move(caps)] { send_caps(caps); });
}

void frame_caps_apply_soon() { base::spawn_task("tbw-speed", frame_caps_apply_all()); }

void install_tbw_windows() {
  window_events().install(WindowEvents{
      .tbw_open = on_open,
      .tbw_close = on_close,
      .tbw_close_tab = on_close_tab,
      .tbw_chrome_toggle = on_chrome_toggle,
      .tbw_nav = on_nav,
      .debug_zorder_probe = on_zorder_probe,
  });
  view_commands().install(ViewCommands{.answer = answer_view_command, .run = run_view_command});
}

}  // namespace td::windows
