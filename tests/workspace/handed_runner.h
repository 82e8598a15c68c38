#pragma once

// A runner of the test's own to hand to what the test builds, with the quiet runner's settings
// (runner_surroundings.h): short windows on a clock that never waits, beside a code-server that
// never answers. Never freed: a job the runner started in the background may still reach it after
// the test.

#include <chrono>

#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/test_runner.h"

namespace td::workspace::testing {

inline ManagementRunner& new_quiet_runner() {
  using namespace std::chrono_literals;
  return new_test_runner({.clock = skipping_clock(), .http_liveness = [] { return HttpLiveness::not_alive; }},
                         {.boot_grace = 0s, .min_failure_span = 0s, .kill_grace = 200ms});
}

}  // namespace td::workspace::testing
