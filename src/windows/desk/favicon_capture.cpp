#include <string>

#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "shell/script_call.h"
#include "webview/eval/context_eval.h"
#include "windows/desk/desk.h"
#include "windows/desk/scripts.h"
#include "core/windows/tab_registry.h"

namespace td::windows {

boost::asio::awaitable<void> capture_missing_favicons(webview::FrameBus frames, std::string label, base::Clock& clock) {
  if (!tbw_favicon_capture_due(label, clock)) co_return;
  const auto snapshot = tbw_tabs_snapshot(label);
  if (!snapshot) co_return;
  const base::PortConfig ports = base::PortConfig::load();
  const std::string script = shell::script_call(favicon_script(), nlohmann::json::object());
  for (const TbwTab& tab : snapshot->tabs) {
    if (!tab.favicon.empty() || tab.url.empty()) continue;
    // The tab's page is found by its address among the frames on the frame bus.
    auto outcome = co_await webview::cdp_eval_in_target(frames, ports, tab.url, std::nullopt, std::nullopt,
                                                        std::nullopt, script, false);
    if (!outcome || !outcome->value.is_string()) continue;
    const std::string& icon = outcome->value.get_ref<const std::string&>();
    // A data: address is no icon the page links to, and a short text no address at all.
    if (icon.size() >= 4 && icon.starts_with("http")) tbw_set_favicon(label, tab.id, icon);
  }
}

}  // namespace td::windows
