#include "workspace/runtime/service_steps.h"

#include "workspace/code_server/code_server_service.h"
#include "workspace/code_server/lean_workspace.h"
#include "workspace/network/host_alias.h"
#include "workspace/services/api_key_files.h"
#include "workspace/runtime/write_check.h"

namespace td::workspace {

base::Slot<ServiceSteps>& service_steps() {
  static base::Slot<ServiceSteps> slot(ServiceSteps{
      .start_code_server = [] { return start_code_server(); },
      .ensure_code_server_installed = [] { return ensure_code_server_installed(); },
      .ensure_api_key_persistence = [](const std::optional<std::string>& key) { return ensure_api_key_persistence(key); },
      .init_host_internal_alias = [] { return init_host_internal_alias(); },
      .ensure_lean_workspace = [] { ensure_lean_workspace(); },
      .heal_io_wedge = [](const std::function<void(const std::string&)>& line) { return heal_io_wedge(line); },
  });
  return slot;
}
TD_LIST_SLOT(workspace, service_steps);

}  // namespace td::workspace
