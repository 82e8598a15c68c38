#include "app/commands/app_commands.h"
#include "app/commands/capabilities.h"
#include "app/commands/command_table.h"
#include "app/lifecycle/run_parts.h"
#include "app/window/shortcuts.h"
#include "app/window/ui_bus_watchdog.h"
#include "app/window/window_events.h"
#include "shell/app_shell.h"
#include "shell/window.h"

namespace td::app {

void install_run_parts() {
  RunParts parts;
  parts.invoke_handler = command_table().invoke_handler(shell::make_gtk_app_shell());
  parts.capability_check = capability_allows;
  // Every creation of the main window gets the key handler, the window-event handler and its
  // own UI-bus watchdog.
  parts.main_window_hooks.push_back([](const shell::AppHandle& app, const std::shared_ptr<shell::Window>& window) {
    if (!window || !window->gtk_window()) return;
    install_window_shortcuts(window->gtk_window(), app);
    install_main_window_events(window->gtk_window(), app);
    spawn_ui_bus_watchdog(app);
  });
  run_parts().install(std::move(parts));
}

}  // namespace td::app
