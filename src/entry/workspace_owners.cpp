#include "entry/workspace_owners.h"

#include "base/clock.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/runtime_exec.h"
#include "core/workspace/exec/service_timing.h"
#include "workspace/routes/command_routes.h"

namespace td::entry {

// Made with new and never destroyed: a launch task may still wait in the window while the process
// ends.
WorkspaceOwners& workspace_owners() {
  static WorkspaceOwners& owners = *new WorkspaceOwners{
      .launch_quiet = std::make_shared<workspace::LaunchQuietWindow>(workspace::LaunchQuietWindow::Boundaries{
          .http_liveness = [] { return workspace::code_server_http_liveness(); }, .clock = base::system_clock()}),
  };
  return owners;
}

void install_workspace_owners() {
  // Never destroyed: a request's coroutine or a pool thread may still be in one while the process
  // ends.
  static auto& extension_peers = *new workspace::ExtensionPeers();
  workspace::use_extension_peers(&extension_peers);
  static auto& runner = *new workspace::ManagementRunner({
      .clock = base::system_clock(),
      .route = workspace::container_exec_r,
      .http_liveness = [] { return workspace::code_server_http_liveness(); },
  });
  workspace::use_management_runner(&runner);
  static const auto& service_waits = *new workspace::ServiceWaits({.clock = base::system_clock()});
  workspace::use_service_waits(&service_waits);
  static auto& command_routes = *new workspace::WorkspaceCommandRoutes({.clock = base::system_clock()});
  workspace::install_command_routes(command_routes);
}

}  // namespace td::entry
