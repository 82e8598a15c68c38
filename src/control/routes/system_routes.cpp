#include "control/routes/route_families.h"

// System care actions, reboot, log-out and restart of the application.

namespace td::control::routes {
namespace {

constexpr Feature kSystem{"syscare", "System care and restarts"};

}  // namespace

void register_system_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kSystem, {
      {Post, "/system/cancel-reboot"},
      {Get, "/system/nonce"},
      {Post, "/system/reboot"},
      {Get, "/system/reboot-state"},
      {Get, "/system/restart-needed"},
      {Get, "/system/restart-needed/pending"},
      {Post, "/system/restart-needed/later"},
      {Post, "/system/relogin"},
      {Post, "/system/restart-tessaren"},
  });
  table.add_prefix(kSystem, Post, "/system/care/");
}

}  // namespace td::control::routes
