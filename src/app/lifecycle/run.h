#pragma once

#include <functional>
#include <memory>

#include "app/lifecycle/timing.h"
#include "base/clock.h"
#include "core/telemetry/telemetry.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/service_timing.h"
#include "core/workspace/exec/runtime_exec.h"
#include "proxy/router.h"
#include "shell/app_shell.h"
#include "webview/eval/frame_eval.h"

namespace td::app {

struct RunOptions {
  // What the application's own waits and time reads go by; it lives for the process.
  base::Clock& clock;
  // Where the application's life events (first launch, crash, heartbeat, windows, quit, panics)
  // are reported; it lives for the process.
  telemetry::Sender& telemetry;
  // The workspace services' waits: the runtime's starts and the launch tasks' code-server work
  // pause on them; they live for the process.
  const workspace::ServiceWaits& waits;
  // The runner the runtime's starts and the launch tasks' machine commands go through; it lives
  // for the process.
  workspace::ManagementRunner& runner;
  Timing timing;
  // Called on the main thread at the end of set-up with the application handle (tests drive the
  // running application through it).
  std::function<void(const shell::AppHandle&)> after_setup;
  // The reverse proxy's router.
  proxy::RouterOptions proxy;
  // How the launch-time set-up tasks ask the workspace machine; the workspace's own by default.
  workspace::MachineQueries machine_queries{};
  // The launch quiet window the launch-time set-up tasks wait out: the one entry/ makes, or a
  // fresh one on the system clock.
  std::shared_ptr<workspace::LaunchQuietWindow> launch_quiet =
      std::make_shared<workspace::LaunchQuietWindow>(workspace::LaunchQuietWindow::Boundaries{.clock = base::system_clock()});
  // Whose records name the workspace machine's leader, the one account whose connections the
  // editor's front relays besides this user's; they live for the process.
  const workspace::ExtensionPeers& extension_peers;
  // The frame bus the editor's watches and the launch tasks look at its pages over: the program's,
  // which entry/ hands (none: no page answers).
  webview::FrameBus frames{};
};

// The desktop application: records the start, publishes the port set, starts the early workers,
// builds the shell (single instance, deep links, the web engine) and runs the event loop. It does
// not return: the process ends inside it with the exit code an exit request carried, with 0 when
// a running instance took this start over, and with 101 when the application context or the
// shell cannot be built (no display).
//
// The entry calls it on the main thread, after the environment, the log and the ports are ready
// and before any other thread exists.
int run(int argc, char** argv, const RunOptions& options);

}  // namespace td::app
