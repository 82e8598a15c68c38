#include "control/routes/route_rows.h"

// Set-up state, flags, steps, the set-up panel and the virgin reset.

namespace td::control::routes {

void register_setup_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Setup Cascade", {
      {Get, "/setup-status", &kSetup, "Set-up status of the host and its workspace machine."},
      {Post, "/setup/countdown", &kSetupPanel, "Start or cancel the set-up countdown."},
      {Get, "/setup/flags", &kSetup},
      {Post, "/setup/flags", &kSetup},
      {Post, "/setup/force-close", &kSetup, "Close the set-up panel even while set-up runs."},
      {Post, "/setup/panel/hide", &kSetupPanel},
      {Post, "/setup/panel/run-virgin-reset", &kSetupPanel},
      {Post, "/setup/panel/set-virgin-options", &kSetupPanel},
      {Post, "/setup/panel/show", &kSetupPanel,
       "Show the set-up panel.", nullptr,
       {21, "public", "",
        "Show the set-up panel in the main window."}},
      {Post, "/setup/panel/show-virgin-reset", &kSetupPanel},
      {Post, "/setup/panel/virgin/hide", &kSetupPanel},
      {Post, "/setup/panel/virgin/show", &kSetupPanel},
      {Post, "/setup/panel/wipe-keep-auth", &kSetupPanel, "Wipe the workspace, keeping only the sign-ins."},
      {Post, "/setup/run-all", &kSetup,
       "Run all pending install steps.", nullptr,
       {19, "public", "force boolean",
        "Run every pending install step in order ({force: true} runs them all again)."}},
      {Post, "/setup/run-step", &kSetup,
       "Run a single install step.", nullptr,
       {20, "public", "id string!",
        "Run a single install step by id."}},
      {Get, "/setup/screenshot-mode", &kSetupPanel,
       {}, nullptr,
       {23, "public", "",
        "Whether the set-up panel is in screenshot mode."}},
      {Post, "/setup/screenshot-mode", &kSetupPanel,
       "Switch the set-up panel into screenshot mode.", nullptr,
       {22, "public", "enabled boolean!",
        "Switch the set-up panel into screenshot mode (fixed sizes, no animations) or back."}},
      {Get, "/setup/state", &kSetup,
       "Setup cascade state: never-run | in-progress | complete.", nullptr,
       {17, "public", "",
        "Setup cascade state: never-run | in-progress | complete."}},
      {Post, "/setup/state", &kSetup,
       "Set setup state (e.g. 'never-run' to make next launch a first run).", nullptr,
       {18, "public", "state string!",
        "Set setup state (e.g. 'never-run' to make next launch a first run)."}},
      {Post, "/setup/step", nullptr},
      {Delete, "/setup/trigger", &kSetup},
      {Get, "/setup/trigger", &kSetup},
      {Post, "/setup/virgin-reset", &kSetup,
       "Virgin reset with options.", nullptr,
       {24, "public", "options object",
        "Reset the workspace to a fresh install with the given options. Irreversible."}},
      {Get, "/setup/wslconfig-consent", &kSetupPanel},
      {Post, "/setup/wslconfig-consent", &kSetupPanel},
      {Post, "/virgin-reset", &kSetup, "Reset the workspace to a fresh install."},
      {Get, "/virgin-reset-progress", &kSetupPanel,
       "Progress of a running virgin reset.", nullptr,
       {25, "public", "",
        "Progress of a running virgin reset."}},
  });
  // Served, but kept out of the catalogue.
  add_unlisted_rows(table, {
      {Post, "/setup/step/", &kSetup, {}, nullptr, {}, true},
      {Get, "/setup/virgin-probe", &kSetupPanel},
  });
}

}  // namespace td::control::routes
