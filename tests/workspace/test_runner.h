#pragma once

// The management-command runner and the service waits a test runs on: its own, with the test's
// windows and clock, handed to the object under test.

#include <chrono>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/clock.h"
#include "workspace/noting_clock.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/service_timing.h"
#include "support/test_clock.h"

namespace td::workspace::testing {

// A fresh runner (a fresh process's notes) for what the test builds, the program's left as it is.
// Never freed: a job the runner started in the background may still reach it after the test.
inline ManagementRunner& new_test_runner(ManagementRunner::Boundaries boundaries, ManagementRunner::Options options = {}) {
  return *new ManagementRunner(std::move(boundaries), options);
}
inline ManagementRunner& new_test_runner(base::Clock& clock, ManagementRunner::Options options = {}) {
  return new_test_runner(ManagementRunner::Boundaries{.clock = clock}, options);
}

// A clock whose every wait is over at once, having moved it on by its length.
inline base::Clock& skipping_clock() {
  static auto& clock = *new td::test::TestClock();
  return clock;
}

// Service waits with the production windows on skipping_clock(): what a test hands the services it
// builds when it looks at none of their pauses. Never freed, like the clock.
inline const ServiceWaits& skipping_waits() {
  static const auto& waits = *new ServiceWaits({.clock = skipping_clock()});
  return waits;
}

// The production waits on the system clock: what the tests on a real machine hand the services.
inline const ServiceWaits& system_waits() {
  static const auto& waits = *new ServiceWaits({.clock = base::system_clock()});
  return waits;
}

}  // namespace td::workspace::testing
