#include "control/routes/route_families.h"

// The workspace machine's status, the wedge probe and the wake watcher.

namespace td::control::routes {
namespace {

constexpr Feature kWake{"health", "The wake watcher"};
constexpr Feature kMachine{"workspace", "Workspace machine status"};

}  // namespace

void register_machine_status_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kWake, {
      {Post, "/wake/config"},
      {Post, "/wake/preview"},
      {Post, "/wake/preview/hide"},
      {Post, "/wake/simulate"},
      {Get, "/wake/status"},
  });
  add_rows(table, kMachine, {
      {Get, "/wsl/gui"},
      {Post, "/wsl/gui"},
      {Get, "/wsl/status"},
      {Post, "/wsl/unregister"},
      {Get, "/wsl/wedge"},
      {Post, "/wsl/wedge-repair"},
  });
}

}  // namespace td::control::routes
