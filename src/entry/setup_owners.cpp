#include "entry/setup_owners.h"

#include "base/clock.h"
#include "core/telemetry/telemetry.h"
#include "core/workspace/exec/machine_queries.h"
#include "entry/shell2_owners.h"
#include "entry/sign_in_owners.h"
#include "entry/webview_owners.h"
#include "entry/workspace_owners.h"
#include "setup/cascade/step_runner.h"
#include "setup/cascade/virgin_reset.h"
#include "setup/setup_state_routes.h"
#include "setup/steps/setup_steps.h"

namespace td::entry {

// Made with new and never destroyed: threads of the task pool may still use them while the
// process's statics are destroyed at exit.
SetupOwners& setup_owners() {
  // The program has one set of set-up owners, made on first use.
  static SetupOwners& owners = []() -> SetupOwners& {
    auto& dictation = *new desktop::parts::Dictation({.clock = base::system_clock()});
    auto& sender = *new telemetry::Sender(base::system_clock());
    return *new SetupOwners{.dictation = dictation, .telemetry = sender};
  }();
  return owners;
}

void install_setup_owners() {
  // Never destroyed: the pool's threads may still answer a route or run a step while the process
  // exits.
  base::Clock& clock = base::system_clock();
  // The workspace's set-up events (image download, import, first boot) go to the program's sender.
  telemetry::setup_recorder().install(telemetry::program_setup_recorder(setup_owners().telemetry));
  static const auto* const panel_queries = new workspace::MachineQueries();
  setup::install_setup_panel_routes(*panel_queries);
  // The program has one owner of the set-up state routes, bound once; never freed. Its countdown
  // reaches the main page over the program's frame bus.
  static auto* const state_routes = new setup::SetupStateRoutes({.clock = clock, .frames = program_frame_bus()});
  setup::install_setup_state_routes(*state_routes);
  // The sign-in window reopens through the program's URL opener; the sign-in watcher's cascade
  // waits on the workspace's service waits; the sign-in's screens and usage events go to the
  // program's sender.
  const workspace::ServiceWaits& waits = workspace_owners().service_waits;
  telemetry::Sender& sender = setup_owners().telemetry;
  workspace::ManagementRunner& runner = workspace_owners().runner;
  cloud::SignInState& sign_in = sign_in_owners().cloud_sign_in;
  setup::SetupSteps::Signin signin(waits, runner, sender, sign_in);
  signin.window = setup::signin_window(signin.intents, shell2_owners().url_opener);
  // The editor reload's age is read on the program's clock.
  signin.reload.secs_since = [&program = clock] { return setup::secs_since_vscode_reload(program); };
  // The program has one set of set-up steps, bound once; never freed.
  static auto* const steps = new setup::SetupSteps(
      {.clock = clock, .waits = waits, .runner = runner, .telemetry = sender, .sign_in = sign_in, .signin = std::move(signin)});
  // The cascade sits below the steps: it reaches their bodies through this table.
  setup::step_bodies().install(steps->bodies());
}

}  // namespace td::entry
