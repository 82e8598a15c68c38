#pragma once

// The workspace's parts that set-up reaches: the environment refresh, the network repair, the
// machine's start and removal, the image's checks and prefetch, the home's copy, the migration
// audit, the host disk's measure and the questions asked of the machine. Each is the program's own unless a test hands stand-ins; the
// cascade, the set-up steps, the page commands and the launch tasks are handed them by whoever
// runs them.

#include "core/workspace/exec/machine_queries.h"
#include "workspace/image/image_download.h"
#include "workspace/image/image_migration.h"
#include "workspace/image/image_source.h"
#include "workspace/image/workspace_import.h"
#include "workspace/network/environment_refresh.h"
#include "workspace/network/networking_mode.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "workspace/stats/host_disk.h"

namespace td::setup {

struct WorkspaceParts {
  // The program's network repair and machine start wait on `waits`, and they, the removal and
  // the home's copy run through `runner` (both live for the process, or the test).
  WorkspaceParts(const workspace::ServiceWaits& waits, workspace::ManagementRunner& runner)
      : network(waits, runner),
        machine(waits, runner),
        removal(workspace::program_machine_removal(runner)),
        home(workspace::program_home_copy(runner)) {}

  workspace::EnvironmentRefresh environment;
  workspace::NetworkRepair network;
  workspace::MachineStart machine;
  workspace::MachineRemoval removal;
  workspace::ImageChecks image;
  workspace::ImagePrefetch prefetch;
  workspace::HomeCopy home;
  workspace::MigrationAudit audit;
  workspace::HostDisk disk;
  workspace::MachineQueries queries;
};

}  // namespace td::setup
