#pragma once

// POST /ai-threads/hook-event: the intake of the agents' lifecycle hooks. The hook script in the
// workspace posts {hook, ai, payload} (payload: the hook's own input as JSON text); each event is
// numbered, logged, and moves the pending questions, the Claude session records, the hook
// registry, the prompt jobs and the thread's activity, then may start a census refresh. Web
// pages are refused: the script sends no Origin, and a page at an admitted origin has no
// business posting hooks.

#include <chrono>
#include <optional>

#include "ai/census/census_refresh.h"
#include "base/async_mutex.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "core/ai/job_state/job_table.h"
#include "core/telemetry/telemetry.h"

namespace td::ai {

// What the hook intake remembers between two events: when a hook last started a census, on the
// clock it was handed, and the census it starts. entry/ makes one for the program; a test makes
// its own with a census that scripts its answers.
class HookEvents {
 public:
  struct Options {
    // At most one hook-started census per this interval, this long after the event.
    std::chrono::milliseconds census_interval{20'000};
    std::chrono::milliseconds census_delay{1200};
  };
  struct Boundaries {
    base::Clock& clock;
    // The prompt jobs the hooks move: the delivery's, so a hook moves the job it opened.
    base::Guarded<JobTable>& jobs;
    // The lock the deliveries into the editor hold: no hook-started census while one types.
    base::AsyncMutex& delivery_lock;
    // Where the first AI prompt is reported.
    telemetry::Sender& telemetry;
    // Where each event is counted and the last one kept, for the settings probe's hook status:
    // entry hands the program's thread cache, a test its own.
    ThreadCacheStores& cache;
    CensusRefreshSource refresh;
  };
  explicit HookEvents(Boundaries boundaries) : HookEvents(std::move(boundaries), Options{}) {}
  HookEvents(Boundaries boundaries, Options options)
      : clock_(boundaries.clock),
        jobs_(boundaries.jobs),
        delivery_lock_(boundaries.delivery_lock),
        telemetry_(boundaries.telemetry),
        cache_(boundaries.cache),
        refresh_(std::move(boundaries.refresh)),
        options_(options) {}
  HookEvents(const HookEvents&) = delete;
  HookEvents& operator=(const HookEvents&) = delete;

  // Starts the background census an event asks for, unless one started within the interval, AI
  // Threads is parked or a prompt delivery holds its lock.
  void refresh_census();
  // The clock the hooks' moves of the prompt jobs and sessions are stamped on.
  base::Clock& clock() const { return clock_; }
  base::Guarded<JobTable>& jobs() const { return jobs_; }
  telemetry::Sender& telemetry() const { return telemetry_; }
  ThreadCacheStores& cache() const { return cache_; }

 private:
  base::Clock& clock_;
  base::Guarded<JobTable>& jobs_;
  base::AsyncMutex& delivery_lock_;
  telemetry::Sender& telemetry_;
  ThreadCacheStores& cache_;
  const CensusRefreshSource refresh_;
  const Options options_;
  base::Guarded<std::optional<base::TimePoint>> last_census_;
};

// Puts the handler behind the catalogued route, serving `events` (entry/services.cpp puts the
// hook registry behind ai_threads_busy()).
void install_prompt_jobs(HookEvents& events);

}  // namespace td::ai
