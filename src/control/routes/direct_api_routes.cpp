#include "control/routes/route_families.h"

// The retired direct API folded into the control API, and shell commands in the workspace.

namespace td::control::routes {
namespace {

constexpr Feature kDirectApi{"workspace", "Workspace commands"};

}  // namespace

void register_direct_api_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kDirectApi, {
      {Post, "/direct/command"},
      {Get, "/direct/health"},
      {Get, "/direct/status"},
      {Post, "/container-exec"},
  });
}

}  // namespace td::control::routes
