#include "app/commands/app_commands.h"

namespace td::app {

void add_setup_commands(CommandHandlers& handlers) {
  handlers.emplace("restart_now", [](const CommandArgs&, const shell::AppHandle&) -> CommandResult {
    return std::unexpected(std::string("restart_now only supported on Windows"));
  });
}

}  // namespace td::app
