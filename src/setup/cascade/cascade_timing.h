#pragma once

// Every wait of the set-up cascade, its quiet-step watchdog and its Claude sign-in watcher, the
// clock they are waited on, the step bodies the cascade (and a resume of it) runs, where its
// usage events go and the workspace's parts it reaches, as the cascade's caller hands them.

#include <chrono>
#include <cstdint>

#include "base/clock.h"
#include "core/telemetry/telemetry.h"
#include "setup/cascade/step_runner.h"
#include "setup/cascade/step_shots.h"
#include "setup/cascade/workspace_parts.h"

namespace td::setup {

struct CascadePauses {
  // A failed try waits this times the number of the try before the next one (5 s, then 10 s).
  std::chrono::milliseconds retry_unit{5000};
  // The watchdog's "still working" period.
  std::chrono::milliseconds watchdog_tick{8000};
  // How long ensure-workspace may stay silent before the watchdog tells the user why.
  std::chrono::milliseconds quiet_limit{240000};
  // The sign-in watcher's pause between two questions, its question limit and each question's
  // time limit.
  std::chrono::milliseconds watcher_pause{2000};
  std::uint32_t watcher_polls = 1350;
  std::chrono::milliseconds watcher_request{8000};
  // The step shots taken in screenshot mode.
  StepShotTiming shots;
};

struct CascadePacing {
  base::Clock& clock;
  CascadePauses pauses;
  StepTable steps = program_steps();
  // Where the usage events go: always handed (the program's are its sender's, program_pacing's).
  telemetry::CascadeRecorder recorder;
  WorkspaceParts workspace;
};

// The program's own: the machine's clock, the pauses above, the program's step table, its usage
// events sent by `sender` and its workspace parts on `waits` through `runner` (all live for the
// process).
inline CascadePacing program_pacing(const workspace::ServiceWaits& waits, workspace::ManagementRunner& runner,
                                    telemetry::Sender& sender) {
  return {.clock = base::system_clock(),
          .pauses = {},
          .recorder = telemetry::program_cascade_recorder(sender),
          .workspace = WorkspaceParts(waits, runner)};
}

}  // namespace td::setup
