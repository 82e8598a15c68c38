#include "health/health.h"

#include "base/log.h"
#include "base/module_info.h"

// The workspace-machine watchdog and the disk-reclaim resume are not part of this build: they say so
// once at launch.

namespace td::health {

void resume_disk_reclaim(const shell::AppHandle&) { base::log("[app] disk-reclaim resume: {}", base::kNotAvailable); }

void start_workspace_watchdog(const shell::AppHandle&) {
  base::log("[app] workspace-machine watchdog: {}", base::kNotAvailable);
}

}  // namespace td::health
