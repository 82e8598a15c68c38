#include "core/windows/windows.h"

#include "base/log.h"
#include "base/module_info.h"
#include "core/windows/wiki_links.h"
#include "core/windows/window_pages.h"

namespace td::windows {
namespace {

EventHandler not_handled(std::string_view event) {
  return [event](const shell::AppHandle&, const nlohmann::json&) {
    base::log("[app] {}: {}", event, base::kNotAvailable);
  };
}

CommandAnswer not_available_answer() {
  return [](std::string_view, const nlohmann::json&, const shell::AppHandle&) -> std::expected<nlohmann::json, std::string> {
    return std::unexpected(std::string(base::kNotAvailable));
  };
}

CommandTask not_available_task() {
  return [](std::string, nlohmann::json, shell::AppHandle) -> boost::asio::awaitable<std::expected<nlohmann::json, std::string>> {
    co_return std::unexpected(std::string(base::kNotAvailable));
  };
}

}  // namespace

base::Slot<WindowEvents>& window_events() {
  // One install point for the whole process: entry/ installs the real window events here.
  static base::Slot<WindowEvents> slot(base::pending, WindowEvents{
      .tbw_open = not_handled("tbw-open"),
      .tbw_close = not_handled("tbw-close"),
      .tbw_close_tab = not_handled("tbw-close"),
      .tbw_chrome_toggle = not_handled("tbw-chrome-toggle"),
      .tbw_nav = not_handled("tbw-nav"),
      .debug_zorder_probe = not_handled("debug-zorder-probe"),
  });
  return slot;
}
TD_LIST_SLOT(windows, window_events);

base::Slot<ApiExplorerWindow>& api_explorer_window() {
  // One install point for the whole process: entry/ installs the real API explorer window here.
  static base::Slot<ApiExplorerWindow> slot(base::unavailable, ApiExplorerWindow{
      .open = [](const shell::AppHandle& app) { not_handled("api-explorer-open")(app, nullptr); },
  });
  return slot;
}
TD_LIST_SLOT(windows, api_explorer_window);

base::Slot<PanelZoom>& panel_zoom() {
  // One install point for the whole process: entry/ installs the real panel zoom here.
  static base::Slot<PanelZoom> slot(base::unavailable, PanelZoom{
      .zoomed_labels = [] { return std::vector<std::string>{}; },
      .set_fullscreen = [](const shell::AppHandle&, const std::string&, bool) {},
  });
  return slot;
}
TD_LIST_SLOT(windows, panel_zoom);

base::Slot<PanelParking>& panel_parking() {
  // One install point for the whole process: entry/ installs the real panel parking here.
  static base::Slot<PanelParking> slot(base::unavailable, PanelParking{
      .set_parked = [](std::string_view, bool) {},
      .forget = [](std::string_view) {},
  });
  return slot;
}
TD_LIST_SLOT(windows, panel_parking);

base::Slot<PageCommands>& page_commands() {
  // One install point for the whole process: entry/ installs the real page commands here.
  static base::Slot<PageCommands> slot(base::unavailable, PageCommands{.answer = not_available_answer(), .run = not_available_task()});
  return slot;
}
TD_LIST_SLOT(windows, page_commands);

base::Slot<PanelCommands>& panel_commands() {
  // One install point for the whole process: entry/ installs the real panel commands here.
  static base::Slot<PanelCommands> slot(base::unavailable, PanelCommands{.run = not_available_task()});
  return slot;
}
TD_LIST_SLOT(windows, panel_commands);

base::Slot<ViewCommands>& view_commands() {
  // One install point for the whole process: entry/ installs the real view commands here.
  static base::Slot<ViewCommands> slot(base::pending, ViewCommands{.answer = not_available_answer(), .run = not_available_task()});
  return slot;
}
TD_LIST_SLOT(windows, view_commands);

bool is_panel_command(std::string_view name) {
  return name == "panel_webview_sync" || name == "panel_webview_nav" || name == "panel_webview_close";
}

bool is_view_command(std::string_view name) { return name == "open_webview_window"; }

std::string console_page_html() { return console_page_html_inner("/logs/tail"); }

void on_api_explorer_open(const shell::AppHandle& app, const nlohmann::json&) { api_explorer_window().get()->open(app); }
void on_tbw_open(const shell::AppHandle& app, const nlohmann::json& payload) {
  window_events().get()->tbw_open(app, payload);
}
void on_tbw_close(const shell::AppHandle& app, const nlohmann::json& payload) {
  window_events().get()->tbw_close(app, payload);
}
void on_tbw_close_tab(const shell::AppHandle& app, const nlohmann::json& payload) {
  window_events().get()->tbw_close_tab(app, payload);
}
void on_tbw_chrome_toggle(const shell::AppHandle& app, const nlohmann::json& payload) {
  window_events().get()->tbw_chrome_toggle(app, payload);
}
void on_tbw_nav(const shell::AppHandle& app, const nlohmann::json& payload) {
  window_events().get()->tbw_nav(app, payload);
}
void on_panel_webview_fullscreen(const shell::AppHandle& app, const nlohmann::json& payload) {
  // A mistyped member counts as absent; "on" only as the boolean true.
  if (!payload.is_object()) return;
  const auto label = payload.find("label");
  if (label == payload.end() || !label->is_string() || label->get_ref<const std::string&>().empty()) return;
  const auto on = payload.find("on");
  panel_webview_set_fullscreen(app, label->get<std::string>(), on != payload.end() && on->is_boolean() && on->get<bool>());
}
void on_debug_zorder_probe(const shell::AppHandle& app, const nlohmann::json& payload) {
  window_events().get()->debug_zorder_probe(app, payload);
}

std::vector<std::string> panel_zoomed_labels() { return panel_zoom().get()->zoomed_labels(); }
void panel_webview_set_fullscreen(const shell::AppHandle& app, const std::string& label, bool on) {
  panel_zoom().get()->set_fullscreen(app, label, on);
}

boost::asio::awaitable<std::optional<std::string>> wiki_logged_in_url(std::string url, WikiLinkSettings links) {
  co_return co_await signed_in_wiki_link(std::move(url), std::move(links));
}

std::expected<nlohmann::json, std::string> answer_command(std::string_view name, const nlohmann::json& args,
                                                          const shell::AppHandle& app) {
  if (is_panel_command(name)) return std::unexpected(std::string(base::kNotAvailable));
  if (is_view_command(name)) return view_commands().get()->answer(name, args, app);
  return page_commands().get()->answer(name, args, app);
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_command(std::string name, nlohmann::json args,
                                                                              shell::AppHandle app) {
  if (is_panel_command(name)) co_return co_await panel_commands().get()->run(std::move(name), std::move(args), std::move(app));
  if (is_view_command(name)) co_return co_await view_commands().get()->run(std::move(name), std::move(args), std::move(app));
  co_return co_await page_commands().get()->run(std::move(name), std::move(args), std::move(app));
}

}  // namespace td::windows
