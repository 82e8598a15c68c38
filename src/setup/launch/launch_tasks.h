#pragma once

// The launch-time set-up tasks, the resume after a reboot and the handlers of the pages'
// workspace-update events.

#include <memory>

#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/clock.h"
#include "core/telemetry/telemetry.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/service_timing.h"
#include "core/workspace/exec/runtime_exec.h"
#include "webview/eval/frame_eval.h"

namespace td::setup {

// What the application knows at start that the launch-time tasks act on.
struct LaunchFacts {
  // What the tasks wait and read the time on; it lives for the process.
  base::Clock& clock;
  // What code-server's update work pauses on, and the runner the tasks' machine commands go
  // through; they live for the process.
  const workspace::ServiceWaits& waits;
  workspace::ManagementRunner& runner;
  // What the cascades the tasks start report their usage events on; it lives for the process.
  telemetry::Sender& telemetry;
  // The previous run ended without its clean-shutdown marker: the editor layout is healed.
  bool prev_run_unclean = false;
  // How the tasks (and the cascades they start) ask the machine; the workspace's own by default.
  workspace::MachineQueries queries{};
  // The launch quiet window the identity check and the editor preparation both wait out (one
  // window asks code-server once); a fresh one on the system clock unless the caller hands its own.
  std::shared_ptr<workspace::LaunchQuietWindow> quiet_window =
      std::make_shared<workspace::LaunchQuietWindow>(workspace::LaunchQuietWindow::Boundaries{.clock = base::system_clock()});
  // Whom the identity check asks the editor extension's exec route; they live for the process.
  const workspace::ExtensionPeers& extension_peers;
  // What the editor preparation asks the editor's page over (the program's frame bus; none: no page
  // answers).
  webview::FrameBus frames{};
};
// The launch-time set-up tasks (queued triggers, start-up resume, editor and agent preparation,
// workspace update checks); returns at once.
void start_launch_tasks(const shell::AppHandle& app, LaunchFacts facts);
// Resumes set-up after a reboot, waiting on the clock (which lives for the process); returns at once.
void start_post_reboot_resume(const shell::AppHandle& app, base::Clock& clock);

// The handlers of the pages' events "workspace-check-updates" and "workspace-apply-updates".
void on_workspace_check_updates(const shell::AppHandle& app, const nlohmann::json& payload);
// The update is applied on `waits` through `runner`, which live for the process.
void on_workspace_apply_updates(const workspace::ServiceWaits& waits, workspace::ManagementRunner& runner,
                                const shell::AppHandle& app, const nlohmann::json& payload);

}  // namespace td::setup
