#include "app/commands/capabilities.h"
#include "app/commands/command_table.h"
#include "app/commands/app_commands.h"
#include "app/lifecycle/neighbours.h"
#include "shell/app_shell.h"

namespace td::app {

void install_commands() {
  auto& table = command_table();
  auto& n = neighbours();
  n.command_table = table.invoke_handler(shell::make_gtk_app_shell());
  n.capability_check = capability_allows;
  // The main window's key handler, window-event handler and UI-bus watchdog are installed by
  // create_td_main_window itself: a hook here would install each of them a second time.
}

}  // namespace td::app
