#include <string>

#include "base/editor_coordination.h"
#include "core/telemetry/telemetry.h"

namespace td::telemetry {

// The mode the reports carry is the one the workspace records for every module, so the two can
// never disagree.
void set_net_mode(const std::string& mode) { base::set_live_wsl_net_mode(mode); }

std::string net_mode() { return base::live_wsl_net_mode(); }

}  // namespace td::telemetry
