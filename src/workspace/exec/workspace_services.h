#pragma once

// What the management-command runner and the machine queries use of the workspace services,
// which are built later: code-server's liveness. Each is a replaceable function whose default
// says "not available in this build" in the callee's own result shape; the real implementation
// installs itself with set_workspace_services when it lands, and tests install stand-ins.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace td::workspace {

struct WorkspaceServices {
  // Whether code-server gives any HTTP answer on /healthz within 2 s.
  std::function<bool()> code_server_http_alive;
  // Whether code-server runs in the workspace.
  std::function<std::expected<bool, std::string>()> code_server_alive;
};

// The defaults: the HTTP probe is the real one against the code-server port; code-server liveness
// is "not available in this build".
WorkspaceServices default_workspace_services();
// A copy of the installed table.
WorkspaceServices workspace_services();
// Installs a table; members left empty keep the current ones.
void set_workspace_services(WorkspaceServices services);
void reset_workspace_services();

}  // namespace td::workspace
