#pragma once

#include <functional>
#include <string>

#include "app/commands/command_table.h"
#include "base/slot.h"
#include "shell/app_shell.h"

namespace td::workspace {
class WorkspaceStats;
}

namespace td::app {

// The commands the application answers itself: zoom, front-end errors, focus, quit, tray,
// developer tools, hit-test rectangles and the thin annotate commands; the ports; the stored
// set-up state.
void add_app_commands(CommandHandlers& handlers);
void add_port_commands(CommandHandlers& handlers);
void add_setup_commands(CommandHandlers& handlers);
// get_container_stats: the workspace's statistics, each answer also kept as the latest snapshot.
CommandResult container_stats_answer(workspace::WorkspaceStats& stats);

// Whether the annotate overlay's page said it is ready.
bool annotate_overlay_ready();
void set_annotate_overlay_ready(bool ready);


}  // namespace td::app
