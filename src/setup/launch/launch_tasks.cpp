#include "setup/launch/launch_tasks.h"

#include "base/clock.h"
#include "base/log.h"
#include "base/tasks.h"
#include "setup/launch/editor_preparation.h"
#include "setup/launch/identity_check.h"
#include "setup/launch/launch_resume.h"
#include "setup/launch/trigger_watcher.h"
#include "core/setup/store/legacy_reconcile.h"
#include "workspace/code_server/code_server_updates.h"

// The launch-time set-up tasks, each its own task and none waiting for another: the trigger
// watcher, the launch-time resume, the workspace identity check, the editor preparation, the
// reconcile of the legacy step store and, last and started on its own, the post-reboot resume.

namespace td::setup {

namespace {

struct LaunchTask {
  std::string_view name;
  void (*start)(const shell::AppHandle& app, const LaunchFacts& facts);
};

// A cascade on the program's pacing over `waits` and `runner` with its events sent by `sender` (all
// live for the process) whose machine questions are `queries`.
CascadeRun cascade_asking(const workspace::ServiceWaits& waits, workspace::ManagementRunner& runner,
                          telemetry::Sender& sender, const workspace::MachineQueries& queries) {
  return {.run_all = [&waits, &runner, &sender, queries](shell::AppHandle app, bool force) {
    CascadePacing pacing = program_pacing(waits, runner, sender);
    pacing.workspace.queries = queries;
    return run_all_wsl(std::move(app), force, std::move(pacing));
  }};
}

// The wait of the facts' quiet window, which the task keeps alive while it may wait in it.
std::function<bool()> quiet_wait(const LaunchFacts& facts) {
  return [window = facts.quiet_window] { return window->wait(); };
}

constexpr LaunchTask kLaunchTasks[] = {
    {"set-up trigger watcher",
     [](const shell::AppHandle& app, const LaunchFacts& facts) {
       base::spawn_task("setup-trigger-watcher",
                        watch_triggers(app, TriggerOptions{},
                                       {.clock = facts.clock,
                                        .cascade = cascade_asking(facts.waits, facts.runner, facts.telemetry,
                                                                  facts.queries),
                                        .removal = workspace::program_machine_removal(facts.runner),
                                        .home = workspace::program_home_copy(facts.runner),
                                        .queries = facts.queries}));
     }},
    {"launch-time resume",
     [](const shell::AppHandle& app, const LaunchFacts& facts) {
       WorkspaceParts parts(facts.waits, facts.runner);
       parts.queries = facts.queries;
       base::spawn_task("launch-time-resume",
                        launch_time_resume(app, launch_resume_pauses(),
                                           cascade_asking(facts.waits, facts.runner, facts.telemetry, facts.queries),
                                           cloud::SessionCheck{},
                                           workspace::wsl_updates::program_update_poller(facts.waits), std::move(parts), health::MigrationConsent{},
                                           facts.clock));
     }},
    {"workspace identity check",
     [](const shell::AppHandle& app, const LaunchFacts& facts) {
       base::spawn_task("workspace-identity-check",
                        check_workspace_identity(app, IdentityTiming{},
                                                 {.queries = facts.queries,
                                                  .quiet_wait = quiet_wait(facts),
                                                  .peers = &facts.extension_peers},
                                                 facts.clock));
     }},
    {"editor preparation",
     [](const shell::AppHandle& app, const LaunchFacts& facts) {
       base::spawn_task("editor-preparation",
                        prepare_editor_and_agents(app, PrepTiming{},
                                                  PrepReach{.waits = facts.waits,
                                                            .runner = facts.runner,
                                                            .quiet_wait = quiet_wait(facts),
                                                            .updates = workspace::wsl_updates::program_update_poller(facts.waits),
                                                            .queries = facts.queries,
                                                            .frames = facts.frames},
                                                  facts.clock,
                                                  facts.prev_run_unclean));
     }},
    {"legacy step store reconcile",
     [](const shell::AppHandle& app, const LaunchFacts& facts) {
       base::spawn_blocking("setup-reconcile", [app, &clock = facts.clock] { startup_reconcile(app, clock); });
     }},
};

}  // namespace

void start_launch_tasks(const shell::AppHandle& app, LaunchFacts facts) {
  for (const LaunchTask& task : kLaunchTasks) task.start(app, facts);
  workspace::wsl_updates::spawn(facts.waits, app);
}

void start_post_reboot_resume(const shell::AppHandle& app, base::Clock& clock) {
  base::spawn_task("post-reboot-resume", post_reboot_resume(app, launch_resume_pauses(), clock));
}

// Each event starts one task; its outcome goes to the log, not to the sender.
void on_workspace_check_updates(const shell::AppHandle& app, const nlohmann::json&) {
  base::spawn_blocking("workspace-check-updates", [app] { workspace::wsl_updates::run_check(app); });
}
void on_workspace_apply_updates(const workspace::ServiceWaits& waits, workspace::ManagementRunner& runner,
                                const shell::AppHandle& app, const nlohmann::json&) {
  base::spawn_blocking("workspace-apply-updates",
                       [&waits, &runner, app] { workspace::wsl_updates::apply(runner, waits, app); });
}

}  // namespace td::setup
