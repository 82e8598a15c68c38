#include <fmt/format.h>

#include "app/commands/app_commands.h"
#include "base/dirs.h"
#include "base/json_file.h"

namespace td::app {

void add_setup_commands(CommandHandlers& handlers) {
  handlers.emplace("get_setup_state", [](const CommandArgs&, const shell::AppHandle&) -> CommandResult {
    auto text = base::read_text_file(base::dirs_path("setup-state.txt"));
    return text ? std::string(base::strip_bom(*text)) : std::string();
  });
  handlers.emplace("set_setup_state", [](const CommandArgs& args, const shell::AppHandle&) -> CommandResult {
    if (auto written = base::write_file_atomic(base::dirs_path("setup-state.txt"), args.text("state"), 0644);
        !written) {
      return std::unexpected(fmt::format("Failed to write setup-state.txt: {}", written.error()));
    }
    return nullptr;
  });
  handlers.emplace("restart_now", [](const CommandArgs&, const shell::AppHandle&) -> CommandResult {
    return std::unexpected(std::string("restart_now only supported on Windows"));
  });
}

}  // namespace td::app
