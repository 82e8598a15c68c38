#pragma once

// What the agents benchmarks share: the median of a round's samples, the time since a start, and
// a harness with every memory emptied, so that each cold call finds nothing remembered.

#include <algorithm>
#include <chrono>
#include <vector>

#include "agents/harness/bar_facts.h"
#include "agents/harness/catalog.h"
#include "agents/harness/host_app.h"
#include "agents/harness/oracle.h"
#include "agents/harness/upkeep.h"

namespace td::agents::harness::bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline void forget_everything() {
  reset_oracle_state();
  reset_bar_facts_state();
  reset_catalog_state();
  reset_host_app_state();
  reset_upkeep_state();
}

}  // namespace td::agents::harness::bench
