/*
 * A loop reads the editor's tab strip as a signature and decides from it whether to run a full
 * census. The signature is compared with the last one stored in the thread cache, and its shape
 * with the cached tree; a successful census replaces that tree, which the next sweep then compares
 * against. The time of the last census and the run of disagreements are kept in run()'s frame. The
 * slot of starters lets the program install the tasks that are launched together with the sweep.
 */
#include "ai/mirror/sweeper.h"

#include <algorithm>
#include <limits>

#include "core/ai/activation.h"
#include "ai/census/census.h"
#include "ai/jobs/tab_shapes.h"
#include "ai/pages/census_script.h"
#include "ai/pages/workbench_eval.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_settings.h"
#include "ai/wiki/issue_monitor.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"

namespace td::ai {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kSafetyCensus = 120s;
constexpr std::uint32_t kBackOffAfter = 4;  // the 4th disagreement in a row stops forcing censuses

SweeperStarters default_starters() {
  SweeperStarters starters;
  return starters;
}

// What one sweep carries to the next.
struct SweepState {
  // When the last census ended, whether it succeeded or not.
  base::TimePoint last_census;
  std::uint32_t out_of_sync = 0;
};

// Whether this sweep's signature forces a census (before the safety period is looked at).
bool census_forced(const base::Clock& clock, ThreadCacheStores& cache, const std::string& signature,
                   SweepState& state) {
  const std::string before = ai_threads_sig(cache);
  const bool changed = signature != before;
  // Stored before the census runs, so one change forces one census; if that fails, a disagreement
  // with the tree or the safety period brings the next.
  if (changed) set_ai_threads_sig(cache, signature);

  const std::string seen = ai_threads_shape_from_sig(signature);
  const auto tree = ai_threads_cache_get(cache, kLastCensusAge, clock);
  // With no tree or no shape there is nothing to compare, which counts as agreement and ends a run
  // of disagreements.
  if (!tree || seen.empty() || seen == ai_threads_shape_from_tree(*tree)) {
    state.out_of_sync = 0;
    return changed;
  }
  // Stops at the maximum: wrapping to 0 would log and force censuses all over again.
  if (state.out_of_sync < std::numeric_limits<std::uint32_t>::max()) ++state.out_of_sync;
  if (state.out_of_sync == 1) {
    base::log("[ai-threads] sweep found the tree out of sync with VS Code, re-censusing now");
  } else if (state.out_of_sync == kBackOffAfter) {
    base::log("[ai-threads] still out of sync after 3 censuses; backing off to the 120s safety census (not "
              "re-logging each sweep)");
  }
  // Disagreements 1, 2 and 3 each force a census; from the 4th on only a changed signature does,
  // or the safety period in run().
  return changed || state.out_of_sync < kBackOffAfter;
}

}  // namespace

CensusSweep::CensusSweep(Boundaries boundaries) : CensusSweep(boundaries, Options{}) {}

CensusSweep::CensusSweep(Boundaries boundaries, Options options)
    : clock_(boundaries.clock),
      cache_(boundaries.cache),
      frames_(std::move(boundaries.frames)),
      census_(std::move(boundaries.census)),
      options_(options) {}

void CensusSweep::spawn() { base::spawn_task("ai-threads-sweep", run()); }

base::Slot<SweeperStarters>& sweeper_starters() {
  static base::Slot<SweeperStarters> slot(std::make_shared<const SweeperStarters>(default_starters()));
  return slot;
}
TD_LIST_SLOT(ai, sweeper_starters);


boost::asio::awaitable<std::string> ai_threads_sweep_probe(const base::Clock& clock, const webview::FrameBus& frames) {
  // Named so that it lives across the co_await; a temporary would end before the page was read.
  const auto scanning = AiThreadsScanGuard::on(clock);
  const auto found = co_await ai_threads_find_ok(frames, webview::GateContext{}, std::string(census_tabs_script()));
  co_return found.value_or(std::string());
}

std::chrono::seconds sweep_interval(const json& settings) {
  // The default lies inside the bounds, so a missing or unusable setting passes through them unchanged.
  const std::uint64_t secs = base::json_count_or(settings, "sweep_interval_secs", 12);
  // The lower bound keeps a setting of 0 from making the loop spin: it waits 3 s, and 1000 becomes
  // 300 s.
  return std::chrono::seconds(std::clamp<std::uint64_t>(secs, 3, 300));
}

boost::asio::awaitable<void> CensusSweep::run() {
  co_await ai_threads_wait_activated(clock_, options_.activation_poll);
  co_await clock_.sleep_for(options_.first_delay);

  // As if the last census were long past: the first sweep that gets an answer runs one.
  SweepState state{.last_census = clock_.now() - 600s};
  for (;;) {
    const std::string signature = co_await ai_threads_sweep_probe(clock_, frames_);
    const bool forced = census_forced(clock_, cache_, signature, state);
    // An empty signature means no frame answered, so no census is tried even when the safety
    // period is over.
    if (!signature.empty() && (forced || clock_.now() - state.last_census > kSafetyCensus)) {
      const json tree = co_await census_.run(CensusContext{}, {});
      // A failed census leaves the older tree in the cache.
      if (tree.is_object() && tree.value("ok", json()) == true) ai_threads_cache_put(cache_, tree, clock_);
      // Also after a failure: the next try waits for a change or the safety period.
      state.last_census = clock_.now();
    }
    // The settings are read anew each round, so a new interval applies from the next wait.
    co_await clock_.sleep_for(sweep_interval(ai_threads_settings()));
  }
}

void spawn_ai_threads_sweeper() {
  // Held for the whole loop, because the array below points into it.
  const auto starters = sweeper_starters().get();
  for (const auto* start : {&starters->codex_boot_repair, &starters->codex_gate_watch, &starters->extension_check,
                            &starters->wiki_issues_monitor, &starters->reconnect_watcher, &starters->census_sweep}) {
    // An empty std::function would throw when called, so a start nobody installed is skipped.
    if (*start) (*start)();
  }
}

}  // namespace td::ai
