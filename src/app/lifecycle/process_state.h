#pragma once

#include <cstdint>

namespace td::app {

// The monotonic time the application run started (set once; later calls change nothing).
void mark_process_started();
// Whole seconds since mark_process_started, 0 before it.
std::uint64_t uptime_seconds();

// Whether the previous run ended without the clean-shutdown marker (set once at set-up).
void set_prev_run_unclean(bool unclean);
bool prev_run_unclean();

}  // namespace td::app
