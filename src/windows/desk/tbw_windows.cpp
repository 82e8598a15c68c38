/*
 * Builds and runs the standalone browser windows: each is a shell window whose own web view is the
 * chrome bar, with one child web view per tab. Events and script messages name a window by label,
 * are matched to the main-thread table of open windows, and drive its tabs, bar or tooltip card.
 * The table holds the views while the tab registry holds ids, titles, addresses and the active
 * tab, so the two have to change together. Callbacks carry the label rather than a pointer, as the
 * window may be gone when they run. Focus changes, moves and page loads start a pass that sends
 * frame caps to the tabs.
 */
#include "windows/desk/tbw_windows.h"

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
#include "base/process_stores.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "net/url_parts.h"
#include "shell/main_thread.h"
#include "shell/origins.h"
#include "shell/screen.h"
#include "shell/script_call.h"
#include "shell/shell.h"
#include "webview/child_views.h"
#include "windows/desk/desk.h"
#include "windows/desk/panel_views.h"
#include "windows/desk/scripts.h"
#include "windows/desk/window_icon.h"
#include "core/windows/tab_registry.h"
#include "core/windows/wiki_links.h"
#include "core/windows/windows.h"

namespace td::windows {
namespace {

using nlohmann::json;

constexpr int kChromeHeight = 44;

constexpr shell::Color kBackground{18.0 / 255, 24.0 / 255, 31.0 / 255, 1};

// tabs is keyed by the ids tbw_tab_add gives, so a registry entry and its view are found by the
// same number. Members are destroyed in reverse order, which releases the tab views before this
// struct's hold on the window they were created in.
struct TbwWindow {
  std::string label;
  std::shared_ptr<shell::Window> window;  // its own web view is the chrome bar
  bool chrome_shown = false;
  std::map<std::uint32_t, std::unique_ptr<webview::ChildView>> tabs;
  shell::AppHandle app;
  // Where the window system last put the window: a change of it is a move.
  std::optional<std::pair<int, int>> position;
};

// The open windows by label; main thread only.
std::map<std::string, std::unique_ptr<TbwWindow>, std::less<>>& tbw_windows() {
  // The program's standalone windows are kept in one table, by label.
  static std::map<std::string, std::unique_ptr<TbwWindow>, std::less<>> windows;
  return windows;
}

// The pointer is good only until the window's on_destroy handler erases the entry, so code that
// runs later keeps the label and asks again.
TbwWindow* find_window(std::string_view label) {
  const auto it = tbw_windows().find(label);
  return it == tbw_windows().end() ? nullptr : it->second.get();
}

// A page of the control API for the window (its chrome bar, its tooltip card).
std::string window_page_url(std::string_view path, std::string_view label) {
  // The label's characters are URL-safe by the label rule; encode anyway.
  std::string encoded;
  // Letters, digits, "-" and "_" pass through, and any other byte becomes "%" and two hex digits:
  // "a/b" gives "a%2Fb". The loop takes unsigned char because isalnum is undefined for negative
  // values.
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
  // The focus hints matter beyond looks: if showing the card took the focus from its window, that
  // window's focus handler would hide the card again at once.
  shell::apply_hints(**made, {.skip_taskbar = true,
                              .skip_pager = true,
                              .accept_focus = false,
                              .focus_on_map = false,
                              .tooltip = true,
                              .translucent = true,
                              .transient_for = w.window.get()});
  (*made)->set_background({0, 0, 0, 0});
  return *made;
}

// The mode is kept only so that a change is logged once; the caps are sent on each pass whatever
// is stored here. The mutex is needed because passes run as tasks, and more than one can be under
// way.
struct Speeds {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> mode;  // by window label: the mode last applied
};
Speeds& speeds() {
  // The program's standalone windows share one table of their speed modes.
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
  // The registry learns of the switch first, so that a title arriving from now on is judged
  // against the new active tab in on_tab_title.
  tbw_tab_activate(w.label, id);
  for (auto& [tab_id, tab] : w.tabs) {
    if (tab_id == id) {
      tab->show();
    } else {
      tab->hide();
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

void on_tab_title(const std::string& window, std::uint32_t id, std::string_view title) {
  tbw_set_title(window, id, title);
  // A blank title is handed to the registry but not to the window, which keeps the title it had.
  if (title.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
  // An inactive tab's title changes only the registry.
  const auto snapshot = tbw_tabs_snapshot(window);
  if (snapshot && snapshot->active != id) return;
  if (TbwWindow* w = find_window(window)) set_window_title(*w, title);
}

void on_tab_uri(const std::string& window, std::uint32_t id, std::string_view uri) {
  // Empty and about: addresses are skipped so that the registry keeps the last real one, which the
  // move action sends on and switch_tab falls back to for a window title.
  if (uri.empty() || uri.starts_with("about:")) return;
  tbw_set_url(window, id, std::string(uri));
}

void chrome_toggle(std::string_view label);

// The URL parser knows only the schemes it can fetch; the application's own tool windows open on
// its embedded pages, which only their window's first tab may load.
bool app_page(const std::string& url) { return shell::origin_of(url) == std::string(shell::kAppOrigin); }

std::expected<std::uint32_t, std::string> add_tab(TbwWindow& w, const std::string& url, bool app_page_allowed = false) {
  if (!net::parse_url(url) && !(app_page_allowed && app_page(url))) return std::unexpected("Bad URL: not an absolute URL");
  // The address is checked before this line, so a refused one leaves no registry entry. The id has
  // to exist before the options are filled in, as the title and address callbacks capture it.
  const std::uint32_t id = tbw_tab_add(w.label, url);
  webview::ChildViewOptions options;
  options.background = kBackground;
  options.scripts = {{shell::script_call(chrome_toggle_key_script(), json::object()), false},
                     {shell::script_call(frame_cap_script(), json::object()), true}};
  options.messages = {{"tdChromeToggle", [label = w.label](const json&) { chrome_toggle(label); }}};
  options.on_title = [label = w.label, id](std::string_view title, std::string_view) { on_tab_title(label, id, title); };
  options.on_uri = [label = w.label, id](std::string_view uri) { on_tab_uri(label, id, uri); };
  // A page that loads after the last refresh starts uncapped: its window's cap goes to it again.
  options.on_load_finished = [] { frame_caps_apply_soon(); };
  // Same context as the chrome bar's.
  auto tab = webview::ChildView::create(*w.window, std::move(options));
  if (!tab) return std::unexpected("content webview: the web view could not be created");
  // Shown and hidden by the tab switch alone: a window brought forward shows all its widgets.
  tab->add_to_bar_window(*w.window);
  tab->load(url);
  // The view goes into the map before switch_tab, which shows only what it finds there; the other
  // way round, the new tab would be active in the registry while its view was not shown. A new tab
  // thus opens in front.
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
  // A hidden bar keeps its page, so revealing it again loads nothing. A window opened chromeless
  // has no bar page until its first reveal, when the page is requested before the bar is shown.
  if (w->chrome_shown) {
    webview::set_bar_shown(*w->window, false);
    w->chrome_shown = false;
    base::log("[tbw] chrome HIDDEN on '{}'", label);
    return;
  }
  // A bar never shown has not loaded its page yet.
  if (w->window->url().find("/tbw/chrome") == std::string::npos) w->window->load_url(chrome_url(label));
  webview::set_bar_shown(*w->window, true);
  w->chrome_shown = true;
  base::log("[tbw] chrome REVEALED on '{}'", label);
}

void close_tab(TbwWindow& w, std::uint32_t t) {
  // The tab's view goes with it.
  w.tabs.erase(t);
  // Read before the removal, which can change the active tab. With tabs 1, 2 and 3 and 2 active,
  // closing 3 leaves 2 on screen untouched, while closing 2 brings up whichever tab the registry
  // then calls active.
  const auto active_before = tbw_active_tab(w.label);
  const std::size_t left = tbw_tab_remove(w.label, t);
  if (left > 0) {
    if (active_before == t) {
      if (const auto active = tbw_active_tab(w.label)) switch_tab(w, *active);
    }
    return;
  }
  // Copied because closing can lead to on_destroy, which erases the table entry that w refers to;
  // w is not used after the close.
  const std::string label = w.label;
  w.window->close();
  base::log("[tbw] last tab closed: window '{}' closed", label);
}

// An action whose target is absent does nothing: no view for the active tab, an address that does
// not parse for "go", or no tab id for "switch-tab". For "close-tab", no id means the active tab.
void nav_action(const std::string& label, const std::string& action, const std::optional<std::string>& url,
                std::optional<std::uint32_t> tab) {
  TbwWindow* w = find_window(label);
  if (!w) {
    base::log("[tbw] nav '{}' ignored: no window {}", action, label);
    return;
  }
  const std::uint32_t active = tbw_active_tab(label).value_or(0);
  const auto active_view = [&]() -> webview::ChildView* {
    const auto it = w->tabs.find(active);
    return it == w->tabs.end() ? nullptr : it->second.get();
  };
  const auto run = [&](const char* script) {
    if (webview::ChildView* view = active_view()) view->run_script(script);
  };
  if (action == "go") {
    if (url && net::parse_url(*url)) {
      if (webview::ChildView* view = active_view()) view->load(*url);
    }
  } else if (action == "back") {
    run("history.back()");
  } else if (action == "forward") {
    run("history.forward()");
  } else if (action == "reload") {
    run("location.reload()");
  } else if (action == "new-tab") {
    if (auto added = add_tab(*w, url.value_or(WikiLinkSettings{}.wiki_home())); !added) {
      base::log("[tbw] new-tab failed: {}", added.error());
    }
  } else if (action == "close-tab") {
    // Closing the last tab can destroy the window and w with it, so nothing after this branch may
    // use w.
    close_tab(*w, tab.value_or(active));
  } else if (action == "switch-tab") {
    if (tab) switch_tab(*w, *tab);
  } else if (action == "move") {
    // The move offers the page to the app and brings the main window forward, but leaves the tab
    // open here; closing it is the work of tbw_event_close_tab. Without a known address it stops
    // before anything is emitted.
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
    if (auto main = shell::Shell::instance().window("td"); main && main->alive()) {
      main->unminimize();
      base::note_synthetic_input();
      main->focus();
    }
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

void tbw_event_open(const shell::AppHandle& app, const json& payload) {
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
  // A missing url arrives as an empty text and is refused inside. An event has no answer to carry
  // the error, so it is only logged. The payload post_open emits has just url and label, which
  // gives a window with its bar, the host as title and the default size.
  auto built = build_tbw_window_opts(app, url, text_member(payload, "label"),
                                     chromeless && chromeless->is_boolean() && chromeless->get<bool>(),
                                     text_member(payload, "title"), size);
  if (!built) base::log("[tbw] open via event failed: {}", built.error());
}

// The standalone windows that take a cap (not their tooltip windows), with their focus. Main thread.
std::vector<std::pair<std::string, bool>> capped_windows() {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& [label, w] : tbw_windows()) {
    // build_tbw_window_opts also accepts labels without the "tbw-" prefix; windows opened under
    // those are passed over here and so are not sent a cap.
    if (!label.starts_with("tbw-") || label.ends_with("-tip")) continue;
    out.emplace_back(label, w->window && w->window->alive() && w->window->is_focused());
  }
  return out;
}

// Every tab of each listed window gets its cap. Main thread.
void send_caps(const std::vector<std::pair<std::string, int>>& caps) {
  for (const auto& [label, cap] : caps) {
    // The list was made on an earlier visit to the main thread, so a window in it may have closed
    // since.
    const TbwWindow* w = find_window(label);
    if (!w) continue;
    const std::string script = shell::script_call(set_frame_cap_script(), {{"cap", cap}});
    for (const auto& [id, tab] : w->tabs) tab->run_script(script);
  }
}

// A hide request does not make a tip window. A show request makes one only while the chrome bar is
// shown, and later requests reuse it until it is closed with its window.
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
  if (const auto origin = shell::client_origin(*w->window)) {  // logical pixels
    corner = {static_cast<std::int64_t>(origin->x) * static_cast<std::int64_t>(sf),
              static_cast<std::int64_t>(origin->y) * static_cast<std::int64_t>(sf)};
  }
  const TipCorner at = tip_position(corner, sf, x, y);
  // The window system places windows in logical pixels.
  shell::show_at(*tip, {static_cast<double>(std::lround(at.x / sf)), static_cast<double>(std::lround(at.y / sf))});
  shell::apply_hints(*tip, {.keep_above = true});
  base::log("[tbw-tip] shown at {},{} (sf={})", at.x, at.y, sf);
}

void tbw_event_close(const shell::AppHandle&, const json& payload) {
  const auto label = text_member(payload, "label");
  if (!label) return;
  if (auto window = shell::Shell::instance().window(*label); window && window->alive()) window->close();
}

void tbw_event_close_tab(const shell::AppHandle&, const json& payload) {
  const auto label = text_member(payload, "label");
  if (!label) return;
  // The count decides what goes: with one tab or none the whole window closes, with two or more
  // only the active tab does, as no tab id is passed to nav_action.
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

void tbw_event_chrome_toggle(const shell::AppHandle&, const json& payload) {
  if (const auto label = text_member(payload, "label")) chrome_toggle(*label);
}

void tbw_event_nav(const shell::AppHandle&, const json& payload) {
  const auto label = text_member(payload, "label");
  if (!label || label->empty()) return;
  const std::string action = text_member(payload, "action").value_or("");
  // The tip actions share this event with navigation but go to position_tip, as nav_action has no
  // branch for them. A y that is missing or not a number becomes 44, the same as the chrome bar's
  // height.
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
    // The cast wraps rather than refuses: 4294967298 becomes tab 2.
    tab_id = static_cast<std::uint32_t>(tab->get<std::uint64_t>());
  } else if (tab && tab->is_number_integer() && tab->get<std::int64_t>() >= 0) {
    tab_id = static_cast<std::uint32_t>(tab->get<std::int64_t>());
  }
  nav_action(*label, action, text_member(payload, "url"), tab_id);
}

void zorder_probe_event(const shell::AppHandle&, const json& payload) {
  const json* on = member(payload, "on");
  zorder_probe(on && on->is_boolean() && on->get<bool>());
}

}  // namespace

WindowEvents tbw_window_events() {
  return {
      .tbw_open = tbw_event_open,
      .tbw_close = tbw_event_close,
      .tbw_close_tab = tbw_event_close_tab,
      .tbw_chrome_toggle = tbw_event_chrome_toggle,
      .tbw_nav = tbw_event_nav,
      .debug_zorder_probe = zorder_probe_event,
  };
}

std::expected<json, std::string> answer_tbw_command(std::string_view name, const json&, const shell::AppHandle&) {
  return std::unexpected(fmt::format("Command {} not found", name));
}

boost::asio::awaitable<std::expected<json, std::string>> run_tbw_command(std::string name, json args,
                                                                        shell::AppHandle app) {
  if (name != "open_webview_window") co_return std::unexpected(std::string(base::kNotAvailable));
  // url and app are copied into the job because it runs on the main thread, which
  // build_tbw_window_opts insists on. Label, title and size are left open, so the window gets a
  // new label, its host as title and the default size.
  auto open = [url = args.value("url", std::string()), app] {
    return build_tbw_window_opts(app, url, std::nullopt, false, std::nullopt, std::nullopt);
  };
  co_return co_await shell::on_main_async(std::move(open));
}

// Each side is limited on its own and never enlarged, so the proportions may change. On a 1920 by
// 1080 monitor the limits are 1766 and 950, and 2000 by 700 becomes 1766 by 700. Without a known
// monitor the asked size stands.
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
  if (const auto primary = shell::primary_monitor_area()) monitor = TbwSize{primary->size.width, primary->size.height};
  const TbwSize inner = clamp_tbw_size(size.value_or(TbwSize{}), monitor);
  if (!valid_window_label(name)) return std::unexpected("Failed to create window: the label " + name + " is not allowed");
  shell::WindowOptions options;
  options.label = name;
  options.webview_label = name + "-chrome";
  options.url = chromeless ? std::string() : chrome_url(name);
  options.title = window_title;
  options.inner_size = {inner.width, inner.height};
  options.center = true;
  // Kept hidden until the bar and the first tab have been set up; the call to present near the end
  // shows it.
  options.visible = false;
  auto window = shell::Shell::instance().create_window(options);
  if (!window) return std::unexpected("Failed to create window: " + window.error());
  auto w = std::make_unique<TbwWindow>();
  w->label = name;
  w->window = *window;
  w->app = app;
  // The bar keeps its 44 pixels however the window's height is shared out.
  webview::make_bar_window(**window, kChromeHeight, kBackground);
  // The next line moves w into the table, but the struct itself stays where it is on the heap, so
  // raw remains valid as long as the entry does.
  TbwWindow* raw = w.get();
  // Entered before the callbacks are set and the first tab is added, because those find the window
  // by its label.
  tbw_windows().emplace(name, std::move(w));
  tbw_window_opened(name);
  (*window)->on_destroy([name] {
    close_tip(name);
    tbw_window_closed(name);
    tbw_windows().erase(name);
    frame_caps_apply_soon();
  });
  (*window)->on_close_request([name] {
    // The tip is a window of its own, so it is closed here as well as on destruction; whichever
    // comes second finds no live tip and does nothing.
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
    // The first report only fills in the position and is not a move. After 100,80, a report of
    // 100,80 with a new size changes nothing, while 140,80 hides the tip, which was placed for the
    // old spot.
    const bool moved = w->position && *w->position != now;
    w->position = now;
    if (!moved) return;
    hide_tip(name);
    frame_caps_apply_soon();
  });
  (void)(*window)->set_icon_png(window_icon_png());
  // The shell shows the window's own web view, which here is the bar.
  webview::show_bar_window(**window, !chromeless);
  raw->chrome_shown = !chromeless;
  // chromeless also serves as the leave to load an embedded application page; a window that opens
  // with its bar takes only addresses the URL parser accepts.
  auto tab = add_tab(*raw, url, chromeless);
  base::note_synthetic_input();
  shell::present(**window);
  if (!tab) return std::unexpected(tab.error());
  base::log("[tbw] Created mini-browser '{}' (shown+focused) → {}", name,
            base::utf8_prefix(base::mask_url_secrets(url), 80));
  return json{{"ok", true}, {"label", name}, {"title", window_title}};
}

// Scales x and y to the corner's pixels and adds them: corner 200,100 at scale 2 with x 30 and y
// 44 gives 260,188.
TipCorner tip_position(TipCorner corner, double scale, double x, double y) {
  const auto offset = [scale](double v) -> std::int64_t {
    const double product = v * scale;
    // NaN would fail both range checks below, and casting it to an integer is undefined, so it is
    // sorted out first. Products beyond the 32-bit range stop at its ends, and the rest lose their
    // fraction: 10.5 at scale 1.25 is 13.125 and gives 13.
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

// A pass asks the main thread which windows are in front, works out the modes under the lock, and
// posts the caps back to the main thread. The lock must not be held over a co_await, after which
// the coroutine may run on another thread.
boost::asio::awaitable<void> frame_caps_apply_all() {
  auto on_main = [] { return capped_windows(); };
  const std::vector<std::pair<std::string, bool>> windows = co_await shell::on_main_async(std::move(on_main));
  std::vector<std::pair<std::string, int>> caps;
  {
    std::lock_guard lock(speeds().mutex);
    auto& modes = speeds().mode;
    // Labels of windows that have closed are dropped, so the table does not grow with each window
    // opened.
    std::erase_if(modes, [&](const auto& entry) {
      return std::ranges::none_of(windows, [&](const auto& w) { return w.first == entry.first; });
    });
    for (const auto& [label, in_front] : windows) {
      const std::string mode = in_front ? "full (in front)" : "slow";
      if (std::string& last = modes[label]; last != mode) {
        base::log("[tbw-speed] {} -> {}", label, mode);
        last = mode;
      }
      // Added even when the mode is unchanged, since a page loaded after the last pass has not
      // been given the cap. With tbw-1 in front and tbw-2 behind it, the list is tbw-1 with 0 and
      // tbw-2 with 4.
      caps.emplace_back(label, in_front ? 0 : kSlowCap);
    }
  }
  shell::post_to_main([caps = std::move(caps)] { send_caps(caps); });
}

void frame_caps_apply_soon() { base::spawn_task("tbw-speed", frame_caps_apply_all()); }

}  // namespace td::windows
