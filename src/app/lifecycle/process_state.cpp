#include "app/lifecycle/process_state.h"

#include <atomic>
#include <chrono>

namespace td::app {

namespace {

using Rep = base::TimePoint::rep;

std::atomic<Rep>& started_at() {
  // The time this process started is one fact about the process.
  static std::atomic<Rep> value{0};
  return value;
}

std::atomic<bool>& unclean() {
  // Whether this process ends uncleanly is one fact about the process.
  static std::atomic<bool> value{false};
  return value;
}

}  // namespace

void mark_process_started(const base::Clock& clock) {
  Rep expected = 0;
  const Rep now = clock.now().time_since_epoch().count();
  started_at().compare_exchange_strong(expected, now == 0 ? 1 : now);
}

std::uint64_t uptime_seconds(const base::Clock& clock) {
  const Rep start = started_at().load();
  if (start == 0) return 0;
  const auto elapsed = clock.now() - base::TimePoint(base::Duration(start));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

void set_prev_run_unclean(bool value) { unclean().store(value); }

bool prev_run_unclean() { return unclean().load(); }

}  // namespace td::app
