#include "windows/pages.h"
#include "windows/windows.h"

#include "base/log.h"
#include "base/module_info.h"

// The standalone windows and panel web views are not part of this build: the console page says
// so, each window event is logged as not available, no panel is ever enlarged, and wiki links
// open as they are (signed out).

namespace td::windows {
namespace {

void not_handled(std::string_view event) { base::log("[app] {}: {}", event, base::kNotAvailable); }

}  // namespace

std::string console_page_html() { return std::string(console_unavailable_page()); }

void on_api_explorer_open(const shell::AppHandle&, const nlohmann::json&) { not_handled("api-explorer-open"); }
void on_tbw_open(const shell::AppHandle&, const nlohmann::json&) { not_handled("tbw-open"); }
void on_tbw_close(const shell::AppHandle&, const nlohmann::json&) { not_handled("tbw-close"); }
void on_tbw_close_tab(const shell::AppHandle&, const nlohmann::json&) { not_handled("tbw-close"); }
void on_tbw_chrome_toggle(const shell::AppHandle&, const nlohmann::json&) { not_handled("tbw-chrome-toggle"); }
void on_tbw_nav(const shell::AppHandle&, const nlohmann::json&) { not_handled("tbw-nav"); }
void on_panel_webview_fullscreen(const shell::AppHandle&, const nlohmann::json&) {
  not_handled("panel-webview-fullscreen");
}
void on_debug_zorder_probe(const shell::AppHandle&, const nlohmann::json&) { not_handled("debug-zorder-probe"); }

std::vector<std::string> panel_zoomed_labels() { return {}; }
void panel_webview_set_fullscreen(const shell::AppHandle&, const std::string&, bool) {}

boost::asio::awaitable<std::optional<std::string>> wiki_logged_in_url(std::string) { co_return std::nullopt; }

std::expected<nlohmann::json, std::string> answer_command(std::string_view, const nlohmann::json&,
                                                          const shell::AppHandle&) {
  return std::unexpected(std::string(base::kNotAvailable));
}

}  // namespace td::windows
