#include "health/health.h"

#include "base/log.h"
#include "base/module_info.h"

// The health checks are not part of this build. The watchdogs say so once at launch. Without
// them nobody can be asked for a migration's consent: nothing is recorded and no approval is
// ever given, so an older image keeps booting as it is.

namespace td::health {

void resume_disk_reclaim(const shell::AppHandle&) { base::log("[app] disk-reclaim resume: {}", base::kNotAvailable); }

void start_workspace_watchdog(const shell::AppHandle&) {
  base::log("[app] workspace-machine watchdog: {}", base::kNotAvailable);
}

void start_clock_watch(const shell::AppHandle&) { base::log("[app] clock watch: {}", base::kNotAvailable); }

base::Slot<MigrationConsent>& migration_consent() {
  static base::Slot<MigrationConsent> slot(std::make_shared<const MigrationConsent>(MigrationConsent{
      .set_pending = [](const std::string&, const std::string&) {},
      .clear_pending = [] {},
      .take_approval = [] { return false; },
  }));
  return slot;
}

}  // namespace td::health
