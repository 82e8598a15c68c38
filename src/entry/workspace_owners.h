#pragma once

#include <memory>

#include "core/workspace/exec/runtime_exec.h"

namespace td::entry {

// The workspace's objects that app::run hands on: the launch quiet window the launch-time set-up
// tasks wait out. Made on the first call, with the program's own boundaries and clock.
struct WorkspaceOwners {
  std::shared_ptr<workspace::LaunchQuietWindow> launch_quiet;
};
WorkspaceOwners& workspace_owners();

// Makes the workspace's owners once, with the program's own boundaries and clock, and puts the
// routes they serve behind their keys. Called once from install_services().
void install_workspace_owners();

}  // namespace td::entry
