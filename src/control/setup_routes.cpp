#include "control/route_rows.h"

// Set-up state, flags, steps, the set-up panel and the virgin reset.

namespace td::control::routes {

void register_setup_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Setup Cascade", {
      {keys::kGetSetupStatus, &kSetup, "Set-up status of the host and its workspace machine."},
      {keys::kPostSetupCountdown, &kSetupPanel, "Start or cancel the set-up countdown."},
      {keys::kGetSetupFlags, &kSetup},
      {keys::kPostSetupFlags, &kSetup},
      {keys::kPostSetupForceClose, &kSetup, "Close the set-up panel even while set-up runs.", nullptr, {}, false, {13}},
      {keys::kPostSetupPanelHide, &kSetupPanel},
      {keys::kPostSetupPanelRunVirginReset, &kSetupPanel},
      {keys::kPostSetupPanelSetVirginOptions, &kSetupPanel},
      {keys::kPostSetupPanelShow, &kSetupPanel,
       "Show the set-up panel.", nullptr,
       {21, "public", "",
        "Show the set-up panel in the main window."}},
      {keys::kPostSetupPanelShowVirginReset, &kSetupPanel},
      {keys::kPostSetupPanelVirginHide, &kSetupPanel},
      {keys::kPostSetupPanelVirginShow, &kSetupPanel},
      {keys::kPostSetupPanelWipeKeepAuth, &kSetupPanel, "Wipe the workspace, keeping only the sign-ins."},
      {keys::kPostSetupRunAll, &kSetup,
       "Run all pending install steps.", nullptr,
       {19, "public", "force boolean",
        "Run every pending install step in order ({force: true} runs them all again)."},
       false, {11, ": run all pending install steps"}},
      {keys::kPostSetupRunStep, &kSetup,
       "Run a single install step.", nullptr,
       {20, "public", "id string!",
        "Run a single install step by id."}, false, {10, " {id}: run a single install step"}},
      {keys::kGetSetupScreenshotMode, &kSetupPanel,
       {}, nullptr,
       {23, "public", "",
        "Whether the set-up panel is in screenshot mode."}},
      {keys::kPostSetupScreenshotMode, &kSetupPanel,
       "Switch the set-up panel into screenshot mode.", nullptr,
       {22, "public", "enabled boolean!",
        "Switch the set-up panel into screenshot mode (fixed sizes, no animations) or back."}},
      {keys::kGetSetupState, &kSetup,
       "Setup cascade state: never-run | in-progress | complete.", nullptr,
       {17, "public", "",
        "Setup cascade state: never-run | in-progress | complete."}, false, {8}},
      {keys::kPostSetupState, &kSetup,
       "Set setup state (e.g. 'never-run' to make next launch a first run).", nullptr,
       {18, "public", "state string!",
        "Set setup state (e.g. 'never-run' to make next launch a first run)."}, false, {9, " {state}"}},
      {Post, "/setup/step", nullptr},
      {keys::kDeleteSetupTrigger, &kSetup},
      {keys::kGetSetupTrigger, &kSetup},
      {keys::kPostSetupVirginReset, &kSetup,
       "Virgin reset with options.", nullptr,
       {24, "public", "options object",
        "Reset the workspace to a fresh install with the given options. Irreversible."},
       false, {12, " {options}: virgin reset with options"}},
      {keys::kGetSetupWslconfigConsent, &kSetupPanel},
      {keys::kPostSetupWslconfigConsent, &kSetupPanel},
      {keys::kPostVirginReset, &kSetup, "Reset the workspace to a fresh install."},
      {keys::kGetVirginResetProgress, &kSetupPanel,
       "Progress of a running virgin reset.", nullptr,
       {25, "public", "",
        "Progress of a running virgin reset."}},
  });
  // Served, but kept out of the catalogue.
  add_unlisted_rows(table, {
      {keys::kPostSetupStepFamily, &kSetup, {}, nullptr, {}, true},
      {keys::kGetSetupVirginProbe, &kSetupPanel},
  });
}

}  // namespace td::control::routes
