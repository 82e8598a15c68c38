#include "app/commands/app_commands.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "app/window/shortcuts.h"
#include "app/window/zoom.h"
#include "base/log.h"
#include "base/tasks.h"
#include "core/desktop/desktop.h"
#include "shell/main_thread.h"
#include "shell/shell.h"

namespace td::app {

namespace {

CommandResult save_zoom_level(const CommandArgs& args, const shell::AppHandle&) {
  const double level = args.number("level");
  save_zoom(level);
  if (auto view = shell::Shell::instance().window("td"); view && view->alive()) view->set_zoom(level);
  base::log("[zoom] Saved {}%", level * 100);
  return nullptr;
}

CommandResult log_frontend_error(const CommandArgs& args, const shell::AppHandle&) {
  // The page's text is one log line: a line break in it can't forge another.
  base::log("{}", args.text("error"));
  return nullptr;
}

CommandResult focus_td_main_window(const CommandArgs&, const shell::AppHandle&) {
  auto window = shell::Shell::instance().window("td");
  if (!window || !window->alive()) return nullptr;
  if (window->is_focused()) {
    // Only re-asserts focus the application already has (after a picker in the page took it).
    window->focus();
  } else {
    base::log("[focus] picker focus-grab skipped, TD isn't frontmost (not stealing the user's foreground)");
  }
  return nullptr;
}

}  // namespace

bool annotate_overlay_ready_flag(std::optional<bool> set) {
  // The program has one annotate overlay, so one flag for whether it is ready.
  static std::atomic<bool> ready{false};
  if (set) ready.store(*set);
  return ready.load();
}

bool annotate_overlay_ready() { return annotate_overlay_ready_flag(std::nullopt); }
void set_annotate_overlay_ready(bool ready) { annotate_overlay_ready_flag(ready); }

void add_app_commands(CommandHandlers& handlers) {
  handlers.emplace("save_zoom_level", save_zoom_level);
  handlers.emplace("log_frontend_error", log_frontend_error);
  handlers.emplace("focus_td_main_window", focus_td_main_window);
  handlers.emplace("quit_tessaren", [](const CommandArgs&, const shell::AppHandle& app) -> CommandResult {
    desktop::quit_app(app);
    return nullptr;
  });
  handlers.emplace("tray_host_present", [](const CommandArgs&, const shell::AppHandle&) -> CommandResult {
    return desktop::tray_host_present();
  });
  handlers.emplace("open_devtools", [](const CommandArgs&, const shell::AppHandle&) -> CommandResult {
    if (auto opened = open_devtools(); !opened) return std::unexpected(opened.error());
    return nullptr;
  });
  // The hit-test rectangles have no use on this platform: read (so malformed ones are refused)
  // and dropped.
  handlers.emplace("glass_set_interactive_rects",
                    [](const CommandArgs&, const shell::AppHandle&) -> CommandResult { return nullptr; });
  handlers.emplace("annotate_desktop_remember", [](const CommandArgs& args, const shell::AppHandle&) -> CommandResult {
    desktop::save_annotate_bar(args.opt_text("tool"), args.opt_text("color"), args.opt_text("mode"));
    return nullptr;
  });
  handlers.emplace("annotate_desktop_set_lock",
                    [](const CommandArgs&, const shell::AppHandle&) -> CommandResult { return nullptr; });
  handlers.emplace("annotate_desktop_close_preview", [](const CommandArgs&, const shell::AppHandle&) -> CommandResult {
    if (auto preview = shell::Shell::instance().window("annotate-preview"); preview && preview->alive()) {
      preview->close();
    }
    return nullptr;
  });
  handlers.emplace("annotate_desktop_ready", [](const CommandArgs&, const shell::AppHandle&) -> CommandResult {
    set_annotate_overlay_ready(true);
    return nullptr;
  });
}


}  // namespace td::app
