#pragma once

#include <memory>

#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/runtime_exec.h"
#include "core/workspace/exec/service_timing.h"

namespace td::entry {

// The workspace's objects, made once on the first call with the program's own boundaries and clock
// and handed to each other: the runner is the program's one (workspace::program_runner()), the
// services' waits bound code-server's HTTP answer the launch quiet window asks, and the window
// counts from the runner's boot instant. app::run hands the launch
// quiet window on; the peers name the machine leader the work user's connections are trusted from.
struct WorkspaceOwners {
  workspace::ExtensionPeers& extension_peers;
  const workspace::ServiceWaits& service_waits;
  workspace::ManagementRunner& runner;
  std::shared_ptr<workspace::LaunchQuietWindow> launch_quiet;
};
WorkspaceOwners& workspace_owners();

// The owners' peers as the extension client's settings and the uploads hold them: shared without
// being owned, for the owners are never freed.
std::shared_ptr<const workspace::ExtensionPeers> shared_extension_peers();

// Puts the workspace's owners in place for the routes they serve behind their keys. Called once
// from install_services().
void install_workspace_owners();

}  // namespace td::entry
