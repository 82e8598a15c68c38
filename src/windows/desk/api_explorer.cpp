#include "base/log.h"
#include "shell/origins.h"
#include "shell/shell.h"
#include "windows/desk/desk.h"
#include "windows/desk/window_icon.h"
#include "windows/windows.h"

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
  shell::WindowOptions options;
  options.label = std::string(kLabel);
  options.webview_label = "api-explorer-view";
  options.url = shell::app_url("/api-explorer");
  options.title = "API Explorer";
  options.inner_size = {960, 820};
  options.min_inner_size = shell::Size{520, 400};
  options.center = true;
  auto window = shell.create_window(options);
  if (!window) {
    base::log("[api-explorer] window create failed: {}", window.error());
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
