#include "app/commands/app_commands.h"
#include "core/health/health.h"
#include "workspace/runtime/workspace_stats.h"

namespace td::app {

CommandResult container_stats_answer(workspace::WorkspaceStats& stats) {
  auto answered = stats.answer();
  // A failure keeps the snapshot stored before.
  if (!answered) return std::unexpected(answered.error());
  health::push_workspace_stats(*answered, stats.clock());
  return nlohmann::ordered_json::parse(answered->dump());
}

}  // namespace td::app
