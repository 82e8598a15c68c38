#include "control/routes/route_families.h"

// Commands in the workspace, its health and the editor's settings.

namespace td::control::routes {
namespace {

constexpr Feature kWorkspace{"workspace", "Workspace commands and health"};

}  // namespace

void register_workspace_command_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kWorkspace, {
      {Post, "/workspace/exec"},
      {Get, "/workspace/health"},
      {Get, "/workspace/stats"},
      {Post, "/workspace/terminal-profile"},
      {Post, "/workspace/terminal-profile/remove"},
      {Post, "/workspace/vscode-settings"},
  });
}

}  // namespace td::control::routes
