#pragma once

#include <cstdint>

#include "base/clock.h"

namespace td::app {

// The monotonic time the application run started on the program's clock (set once; later calls
// change nothing).
void mark_process_started(const base::Clock& clock);
// Whole seconds on the same clock since mark_process_started, 0 before it.
std::uint64_t uptime_seconds(const base::Clock& clock);

// Whether the previous run ended without the clean-shutdown marker (set once at set-up).
void set_prev_run_unclean(bool unclean);
bool prev_run_unclean();

}  // namespace td::app
