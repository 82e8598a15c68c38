// The bridge health report: seven sub-checks started together, joined into one document.

#include <functional>
#include <vector>

#include "base/tasks.h"
#include "core/bridge/bridge.h"
#include "bridge/link/bridge_link.h"
#include "core/workspace/exec/editor_exec.h"
#include "workspace/services/workspace_relay.h"

namespace td::bridge {

using nlohmann::json;

namespace {

// The keys of "checks" in the order the sub-checks start, and whether each counts for the verdict.
struct SubCheck {
  const char* key;
  bool counts;
  json (*run)();
};
const std::vector<SubCheck>& sub_checks() {
  static const std::vector<SubCheck> checks{
      {"process", true, check_process},
      {"direct_api", true, check_direct_api},
      {"discovery_file", false, check_discovery_file},
      {"embedded", true, check_embedded},
      {"liveness_beacon", false, check_liveness_beacon},
      {"workspace_direct", true,
       [] {
         auto record = bridge_client().get()->check_workspace_direct();
         return record ? std::move(*record) : record.error().answer();
       }},
      {"relay", true, workspace::check_relay},
  };
  return checks;
}

bool passed(const json& record) {
  if (!record.is_object()) return false;
  const auto ok = record.find("ok");
  return ok != record.end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace

json check_workspace_direct() {
  auto output = workspace::wsl_exec_velk(std::string(kWorkspacePingCommand));
  return workspace_direct_record(output ? *output : std::string());
}

json health_report(json checks) {
  bool overall = true;
  for (const SubCheck& check : sub_checks()) {
    if (check.counts && !passed(checks.contains(check.key) ? checks[check.key] : json())) overall = false;
  }
  return json{
      {"ok", overall},
      {"test", "health"},
      {"overall_ok", overall},
      {"checks", std::move(checks)},
      {"_hints",
       {{"note",
         "Aggregate VB health. overall_ok requires process + direct_api + embedded + workspace_direct + relay "
         "(discovery_file + liveness_beacon are informational). Each sub-check is also a standalone GET /vd/<name>."},
        {"related",
         {"/vd/process", "/vd/direct-api", "/vd/discovery-file", "/vd/embedded", "/vd/liveness-beacon",
          "/vd/workspace-direct", "/vd/relay"}}}},
  };
}

json health() {
  // The probes block (child processes, sockets), so they run side by side on the blocking pool,
  // never on the control API's async workers, which they would otherwise stall.
  std::vector<std::function<json()>> runs;
  for (const SubCheck& check : sub_checks()) runs.emplace_back(check.run);
  const std::vector<json> records = base::wait_blocking_all("vb-health", std::move(runs));
  json checks = json::object();
  for (std::size_t i = 0; i < records.size(); ++i) checks[sub_checks()[i].key] = records[i];
  return health_report(std::move(checks));
}

}  // namespace td::bridge
