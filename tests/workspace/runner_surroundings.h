#pragma once

// The process-wide workspace state for tests that drive the management-command runner against
// the fake helper.

#include <chrono>

#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/extension_settings.h"
#include "core/workspace/exec/environment_stamp.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/test_runner.h"
#include "core/workspace/exec/image_stamp.h"

namespace td::workspace::testing {

// Every gate, the runner's counters, the services and the query cache as a new process has them.
inline void reset_workspace_state() {
  reset_exec_gates();
  program_runner().forget_notes();
  environment_stamp().reset();
  reset_machine_queries();
}

// No editor extension to fall back on: the workspace a machine test may be running beside these
// tests shares this computer's loopback, and its extension would answer on the usual ports. Nor is
// one waited for: with a code-server port open, a command early in a run would wait up to 30 s for
// an extension that never comes before going to the root helper.
inline void no_editor_extension() {
  ExtensionSettings settings;
  settings.candidates = {1};  // nothing listens on port 1: refused at once
  settings.port_files = {};
  settings.route_wait_min = std::chrono::milliseconds::zero();
  settings.route_wait_max = std::chrono::milliseconds::zero();
  extension_settings().install(settings);
}

// A fresh runner of the test's own with short windows on a clock that never waits, beside a
// code-server that never answers and no editor extension (so a failing management plane is taken
// for what it is), for the test to hand what it builds.
inline ManagementRunner& quiet_own_runner() {
  no_editor_extension();
  using namespace std::chrono_literals;
  return new_test_runner({.clock = skipping_clock(), .http_liveness = [] { return HttpLiveness::not_alive; }},
                         {.boot_grace = 0s, .min_failure_span = 0s, .kill_grace = 200ms});
}

}  // namespace td::workspace::testing
