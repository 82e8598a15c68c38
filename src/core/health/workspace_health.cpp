#include "core/health/health.h"

#include <fmt/format.h>

#include "base/module_info.h"

// The workspace's own probes build the health object, in the workspace module above this one;
// the entry installs them.

namespace td::health {

base::Slot<WorkspaceHealth>& workspace_health() {
  // One install point for the whole process: entry/ installs the real workspace health here.
  static base::Slot<WorkspaceHealth> slot(base::unavailable, WorkspaceHealth{[] {
    return nlohmann::json{{"error", fmt::format("workspace health is {}", base::kNotAvailable)}, {"ok", false}};
  }});
  return slot;
}
TD_LIST_SLOT(health, workspace_health);

nlohmann::json workspace_health_json() { return workspace_health().get()->json(); }

}  // namespace td::health
