#include "app/commands/app_commands.h"
#include "core/health/health.h"
#include "workspace/runtime/runtime.h"

namespace td::app {

void add_container_commands(CommandHandlers& handlers) {
  handlers.emplace("get_container_stats", [](const CommandArgs&, const shell::AppHandle&) -> CommandResult {
    static const auto runtime = workspace::select_runtime();
    auto stats = runtime->get_stats();
    // A failure keeps the snapshot stored before.
    if (!stats) return std::unexpected(stats.error());
    health::push_workspace_stats(*stats);
    return nlohmann::ordered_json::parse(stats->dump());
  });
}

}  // namespace td::app
