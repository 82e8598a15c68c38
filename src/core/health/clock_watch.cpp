// The seam through which the launch reaches the clock watch of the checks library (health/checks/),
// so the application calls health::start_clock_watch through this module's own header.

#include "base/log.h"
#include "base/module_info.h"
#include "core/health/health.h"

namespace td::health {

base::Slot<ClockWatch>& clock_watch() {
  // One install point for the whole process: entry/ installs the real clock watch here.
  static base::Slot<ClockWatch> slot(base::unavailable, ClockWatch{[](const shell::AppHandle&) {
    base::log("[app] clock watch: {}", base::kNotAvailable);
  }});
  return slot;
}
TD_LIST_SLOT(health, clock_watch);

void start_clock_watch(const shell::AppHandle& app) { clock_watch().get()->start(app); }

}  // namespace td::health
