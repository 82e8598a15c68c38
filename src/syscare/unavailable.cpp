#include "syscare/syscare.h"

#include "base/log.h"
#include "base/module_info.h"

// System care is not part of this build: the host is not watched, which is said once at launch.

namespace td::syscare {

void start(const shell::AppHandle&) { base::log("[app] system care: {}", base::kNotAvailable); }

}  // namespace td::syscare
