#pragma once

// Every wait of the set-up cascade, its quiet-step watchdog and its Claude sign-in watcher, in
// one place so that tests run them in milliseconds.

#include <chrono>
#include <cstdint>

#include "base/slot.h"

namespace td::setup {

struct CascadeTiming {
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
};

// The defaults unless a test installs shorter waits.
base::Slot<CascadeTiming>& cascade_timing();

}  // namespace td::setup
