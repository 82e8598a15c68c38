#include "base/log.h"
#include "shell/origins.h"
#include "shell/shell.h"
#include "windows/desk/desk.h"
#include "windows/desk/window_icon.h"
#include "core/windows/windows.h"

// The API Explorer: one window holding one web view on the application's own /api-explorer page,
// created once and brought forward on every later request. The shell's web view fills its window
// at every size, so no resize handler is needed to keep the page covering it.

namespace td::windows {
namespace {

constexpr std::string_view kLabel = "api-explorer";

}  // namespace

void open_api_explorer(const shell::AppHandle&) {
  auto& shell = shell::Shell::instance();
  if (auto existing = shell.window(kLabel); existing && existing->alive()) {
    existing->show();
    existing->focus();
    return;
  }
  // The page's address is ours, but a build whose origin does not form one must not load
  // whatever the engine makes of it: the window stays, without content.
  const std::string url = shell::app_url("/api-explorer");
  const bool url_ok = shell::origin_of(url).has_value();
  shell::WindowOptions options;
  options.label = std::string(kLabel);
  options.webview_label = "api-explorer-view";
  options.url = url_ok ? url : std::string();
  options.title = "API Explorer";
  options.inner_size = {960, 820};
  options.min_inner_size = shell::Size{520, 400};
  options.center = true;
  auto window = shell.create_window(options);
  if (!window) {
    // The shell makes the window and its one web view together; either can be what failed.
    if (window.error() == shell::Shell::kWebViewNotCreated) {
      base::log("[api-explorer] add_child failed: {}", window.error());
    } else {
      base::log("[api-explorer] window create failed: {}", window.error());
    }
    return;
  }
  if (!url_ok) {
    base::log("[api-explorer] bad release url: {} is not an absolute URL", url);
    return;
  }
  (*window)->set_background({18.0 / 255, 24.0 / 255, 31.0 / 255, 1});
  // A failed icon leaves the default one.
  (void)(*window)->set_icon_png(window_icon_png());
  (*window)->show();
  (*window)->focus();
  base::log("[api-explorer] created (own /api-explorer route, WindowBuilder+child)");
}

}  // namespace td::windows
