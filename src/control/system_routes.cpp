#include "control/route_rows.h"

// Port-forward hints, the GPU preference, host set-up, reboot and system care.

namespace td::control::routes {

void register_system_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "System", {
      {keys::kGetVelkPortHints, &kHostSetup},
      {keys::kPostVelkPortHints, &kHostSetup},
      {keys::kGetGpu, &kHostSetup, "Which GPU Tessaren renders on."},
      {keys::kPostGpu, &kHostSetup, "Set the GPU preference."},
      {keys::kPostSystemCancelReboot, &kSystem, "Cancel a scheduled reboot."},
      {keys::kGetSystemNonce, &kSystem, "The process nonce that session-ending writes require."},
      {keys::kPostSystemReboot, &kSystem, "Reboot the computer."},
      {keys::kGetSystemRebootState, &kSystem, "Pending reboot state."},
  });
  // Served, but kept out of the catalogue.
  add_unlisted_rows(table, {
      {keys::kGetSystemCare, &kSystemCare},
      {keys::kGetSystemRestartNeeded, &kSystem},
      {keys::kGetSystemRestartNeededPending, &kSystem},
      {keys::kPostSystemRestartNeededLater, &kSystem},
      {keys::kPostSystemRelogin, &kSystem},
      {keys::kPostSystemRestartTessaren, &kSystem},
      {keys::kPostSystemCareAction, &kSystem, {}, nullptr, {}, true},
      {keys::kGetLinuxHostCheck, &kHostSetup},
      {keys::kPostLinuxHostSetup, &kHostSetup},
      {keys::kGetStartupLaunchOnBoot, &kHostSetup},
  });
}

}  // namespace td::control::routes
