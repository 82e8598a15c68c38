#include "app/commands/app_commands.h"
#include "app/commands/capabilities.h"
#include "app/commands/command_table.h"
#include "app/lifecycle/run_parts.h"
#include "shell/app_shell.h"

namespace td::app {

void install_run_parts() {
  RunParts parts;
  parts.invoke_handler = command_table().invoke_handler(shell::make_gtk_app_shell());
  parts.capability_check = capability_allows;
  // The main window's key handler, window-event handler and UI-bus watchdog are installed by
  // create_td_main_window itself: a hook here would install each of them a second time.
  run_parts().install(std::move(parts));
}

}  // namespace td::app
