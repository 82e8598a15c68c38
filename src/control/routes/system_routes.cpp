#include "control/routes/route_rows.h"

// Port-forward hints, the GPU preference, host set-up, reboot and system care.

namespace td::control::routes {

void register_system_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "System", {
      {keys::kGetVelkPortHints, &kHostSetup},
      {keys::kPostVelkPortHints, &kHostSetup},
      {Get, "/gpu", &kHostSetup, "Which GPU Tessaren renders on."},
      {Post, "/gpu", &kHostSetup, "Set the GPU preference."},
      {Post, "/system/cancel-reboot", &kSystem, "Cancel a scheduled reboot."},
      {Get, "/system/nonce", &kSystem, "The process nonce that session-ending writes require."},
      {keys::kPostSystemReboot, &kSystem, "Reboot the computer."},
      {Get, "/system/reboot-state", &kSystem, "Pending reboot state."},
  });
  // Served, but kept out of the catalogue.
  add_unlisted_rows(table, {
      {Get, "/system/care", &kSystemCare},
      {Get, "/system/restart-needed", &kSystem},
      {Get, "/system/restart-needed/pending", &kSystem},
      {Post, "/system/restart-needed/later", &kSystem},
      {keys::kPostSystemRelogin, &kSystem},
      {keys::kPostSystemRestartTessaren, &kSystem},
      {Post, "/system/care/", &kSystem, {}, nullptr, {}, true},
      {Get, "/linux/host-check", &kHostSetup},
      {Post, "/linux/host-setup", &kHostSetup},
      {Get, "/startup/launch-on-boot", &kHostSetup},
  });
}

}  // namespace td::control::routes
