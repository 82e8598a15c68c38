#include "windows/desk/panel_views.h"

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
#include "webview/child_views.h"
#include "windows/desk/scripts.h"
#include "core/windows/windows.h"

namespace td::windows {
namespace {

using nlohmann::json;
using Answer = std::expected<json, std::string>;

// What a panel web view keeps: the application its title events go to and its label.
struct PanelView {
  std::unique_ptr<webview::ChildView> view;
  shell::AppHandle app;
  std::string label;
};

// The panel web views by label; main thread only.
std::map<std::string, std::unique_ptr<PanelView>, std::less<>>& panel_views() {
  // The program has one main window, so one set of panel web views.
  static std::map<std::string, std::unique_ptr<PanelView>, std::less<>> views;
  return views;
}

struct ZoomedSet {
  std::mutex mutex;
  std::set<std::string, std::less<>> labels;
};
ZoomedSet& zoomed() {
  // The program has one main window, so one set of zoomed panels.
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
  return main && main->has_web_view() ? page_scale(main->zoom()) : 1.0;
}

// Over the page of the main window the overlay belongs to; without one, the panels went with it.
void place(webview::ChildView& view, const std::shared_ptr<shell::Window>& main, const LogicalRect& rect) {
  if (main) view.place_over_page(*main, rect.x, rect.y, rect.width, rect.height);
}

std::string text_arg(const json& args, std::string_view name) {
  const auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}
double number_arg(const json& args, std::string_view name) {
  const auto it = args.find(name);
  return it != args.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

void set_panel_fullscreen(const shell::AppHandle& app, const std::string& label, bool on) {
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
  place(*it->second->view, main, rect);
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

namespace {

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
    place(*it->second->view, main, rect);
    panel_parking().get()->set_parked(label, !visible);
    return json{{"ok", true}, {"existed", true}};
  }
  if (!main || !main->has_web_view()) return std::unexpected(std::string("main window not found"));
  const std::string url = text_arg(args, "url");
  const auto parts = net::parse_url(url);
  if (!parts) return std::unexpected(std::string("bad url: not an absolute URL"));
  if (!webview::has_panel_overlay(*main)) return std::unexpected(std::string("add_child failed: the main window has no overlay"));

  webview::ChildViewOptions options;
  options.scripts = {{shell::script_call(fullscreen_hook_script(), json::object()), false}};
  options.on_title = [app, label](std::string_view title, std::string_view uri) {
    if (app) app->emit("panel-webview-title", {{"label", label}, {"title", title}, {"url", uri}});
  };
  // The fullscreen hook's report takes the road a fullscreen report of the control API takes: the
  // event whose listener enlarges or restores the panel, for the panel the message came from.
  options.messages = {{"tdPanelFullscreen", [app, label](const json& value) {
                         const bool on = value.is_boolean() && value.get<bool>();
                         if (app) app->emit("panel-webview-fullscreen", {{"label", label}, {"on", on}});
                       }}};
  // The main view's context: the same cookies and storage as the editor page.
  auto view = webview::ChildView::create(*main, std::move(options));
  if (!view) return std::unexpected(std::string("add_child failed: the web view could not be created"));
  webview::ChildView& made = *view;
  panel_views().emplace(label, std::make_unique<PanelView>(PanelView{std::move(view), app, label}));
  made.load(url);
  place(made, main, rect);
  made.show();
  base::log("[panel-webview] created {} -> {}", label, url);
  if (!visible) panel_parking().get()->set_parked(label, true);
  return json{{"ok", true}, {"existed", false}};
}

Answer nav(const json& args, const shell::AppHandle& app) {
  const std::string label = panel_wv_label(text_arg(args, "panelId"));
  const auto it = panel_views().find(label);
  if (it == panel_views().end()) return std::unexpected("no panel webview " + label);
  webview::ChildView& view = *it->second->view;
  set_zoomed(label, false);
  const std::string action = text_arg(args, "action");
  if (action == "go") {
    const auto url = args.find("url");
    if (url == args.end() || !url->is_string()) return std::unexpected(std::string("go requires url"));
    if (!net::parse_url(url->get<std::string>())) return std::unexpected(std::string("bad url: not an absolute URL"));
    view.load(url->get_ref<const std::string&>());
  } else if (action == "back") {
    view.run_script("history.back()");
  } else if (action == "forward") {
    view.run_script("history.forward()");
  } else if (action == "reload") {
    view.run_script("location.reload()");
  } else if (action == "exitfs") {
    view.run_script("try{document.exitFullscreen&&document.exitFullscreen()}catch(e){}");
    set_panel_fullscreen(app, label, false);
  } else if (action == "enterfs") {
    set_panel_fullscreen(app, label, true);
  } else {
    return std::unexpected("unknown action " + action);
  }
  return json{{"ok", true}};
}

Answer close(const json& args) {
  const std::string label = panel_wv_label(text_arg(args, "panelId"));
  set_zoomed(label, false);
  panel_parking().get()->forget(label);
  if (auto it = panel_views().find(label); it != panel_views().end()) {
    // The view goes with its record.
    panel_views().erase(it);
    base::log("[panel-webview] closed {}", label);
  }
  return json{{"ok", true}};
}

}  // namespace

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

std::vector<std::string> zoomed_panel_labels() {
  std::lock_guard lock(zoomed().mutex);
  return {zoomed().labels.begin(), zoomed().labels.end()};
}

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
  // The program has one main window, so one z-order probe.
  static std::unique_ptr<webview::ChildView> probe;
  if (!on) {
    probe.reset();
    base::log("[zorder-probe] closed");
    return;
  }
  const auto first = panel_views().begin();
  if (first == panel_views().end()) {
    base::log("[zorder-probe] no panelwv-* webview to overlap");
    return;
  }
  const auto main = main_window();
  if (!main || !main->has_web_view()) return;
  const auto bounds = first->second->view->placed_rect();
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
  probe = webview::ChildView::create(*main, {.application_setup = false});
  if (!probe) return;
  const std::string url = "http://127.0.0.1:" + std::to_string(base::PortConfig::load().control) + "/console";
  probe->load(url);
  place(*probe, main, rect);
  probe->show();
  base::log("[zorder-probe] created OVER {} at {},{} {}x{} — if visible, later-created child is ON TOP", first->first,
            rect.x, rect.y, rect.width, rect.height);
}

webview::ChildView* panel_view(std::string_view label) {
  const auto it = panel_views().find(label);
  return it == panel_views().end() ? nullptr : it->second->view.get();
}

}  // namespace td::windows
