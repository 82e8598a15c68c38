#include "entry/workspace_owners.h"

#include "base/clock.h"
#include "workspace/routes/command_routes.h"

namespace td::entry {

void install_workspace_owners() {
  // Never destroyed: a request's coroutine or a pool thread may still be in one while the process
  // ends.
  static auto& command_routes = *new workspace::WorkspaceCommandRoutes({.clock = base::system_clock()});
  workspace::install_command_routes(command_routes);
}

}  // namespace td::entry
