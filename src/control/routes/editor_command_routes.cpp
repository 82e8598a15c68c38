#include "control/routes/route_families.h"

// Editor commands, reloading the editor and injecting files into the workspace.

namespace td::control::routes {
namespace {

constexpr Feature kEditorCommands{"workspace", "Editor commands"};

}  // namespace

void register_editor_command_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kEditorCommands, {
      {Post, "/files/inject"},
      {Post, "/reload-vscode"},
      {Post, "/vscode/command"},
      {Post, "/vscode/hide-activity-items"},
  });
}

}  // namespace td::control::routes
