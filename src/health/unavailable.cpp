#include "health/health.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/module_info.h"

// The health checks are not part of this build. The watchdogs say so once at launch, and the
// canonical health object says it is not available.

namespace td::health {

void resume_disk_reclaim(const shell::AppHandle&) { base::log("[app] disk-reclaim resume: {}", base::kNotAvailable); }

void start_workspace_watchdog(const shell::AppHandle&) {
  base::log("[app] workspace-machine watchdog: {}", base::kNotAvailable);
}

void start_clock_watch(const shell::AppHandle&) { base::log("[app] clock watch: {}", base::kNotAvailable); }

base::Slot<WorkspaceHealth>& workspace_health() {
  static base::Slot<WorkspaceHealth> slot(base::unavailable, WorkspaceHealth{[] {
    return nlohmann::json{{"error", fmt::format("workspace health is {}", base::kNotAvailable)}, {"ok", false}};
  }});
  return slot;
}
TD_LIST_SLOT(health, workspace_health);

nlohmann::json workspace_health_json() { return workspace_health().get()->json(); }

}  // namespace td::health
