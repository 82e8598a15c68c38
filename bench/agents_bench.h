#pragma once

// What the agents benchmarks share: the median of a round's samples, the time since a start, and
// a harness with every memory emptied, so that each cold call finds nothing remembered.

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "agents/harness/memory.h"

namespace td::agents::harness::bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The harness's memory made anew where it stands: the sign-in holds it by reference.
inline void forget_everything(Memory& memory) {
  std::destroy_at(&memory);
  std::construct_at(&memory);
}

}  // namespace td::agents::harness::bench
