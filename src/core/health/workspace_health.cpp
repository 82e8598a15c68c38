#include "core/health/health.h"

#include <fmt/format.h>

#include "base/module_info.h"

// The workspace's own probes build the health object, in the workspace module above this one;
// the entry installs them.

namespace td::health {

base::Slot<WorkspaceHealth>& workspace_health() {
  // One install point for the whole process: entry/ installs the real workspace health here.
  static base::Slot<WorkspaceHealth> slot(base::unavailable, WorkspaceHealth{[] {
    return std::expected<nlohmann::json, WorkspaceHealthRefusal>(std::unexpected(WorkspaceHealthRefusal{
        WorkspaceHealthRefusalCode::no_probes, fmt::format("workspace health is {}", base::kNotAvailable)}));
  }});
  return slot;
}
TD_LIST_SLOT(health, workspace_health);

nlohmann::json workspace_health_json() {
  auto read = workspace_health().get()->json();
  return read ? std::move(*read) : read.error().answer();
}

}  // namespace td::health
