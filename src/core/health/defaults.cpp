#include "base/log.h"
#include "base/module_info.h"
#include "core/health/health.h"

// The seam through which the launch reaches the workspace-machine watchdog and the disk-reclaim
// resume of the recovery library; until the entry installs them they say so once at launch.

namespace td::health {

base::Slot<Recovery>& recovery() {
  // One install point for the whole process: entry/ installs the real recovery here.
  static base::Slot<Recovery> slot(
      base::unavailable,
      Recovery{
          .start_watchdog =
              [](const shell::AppHandle&) { base::log("[app] workspace-machine watchdog: {}", base::kNotAvailable); },
          .resume_disk_reclaim =
              [](const shell::AppHandle&) { base::log("[app] disk-reclaim resume: {}", base::kNotAvailable); },
      });
  return slot;
}
TD_LIST_SLOT(health, recovery);

void resume_disk_reclaim(const shell::AppHandle& app) { recovery().get()->resume_disk_reclaim(app); }

void start_workspace_watchdog(const shell::AppHandle& app) { recovery().get()->start_watchdog(app); }

}  // namespace td::health
