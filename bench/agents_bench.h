#pragma once

// What the agents benchmarks share: the median of a round's samples, the time since a start, and
// a harness with every memory emptied, so that each cold call finds nothing remembered.

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <vector>

#include "agents/harness/memory.h"
#include "base/clock.h"
#include "core/telemetry/telemetry.h"

namespace td::agents::harness::bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Where the benches' harness memories report their agents; never freed, as the program's.
inline telemetry::Sender& bench_telemetry() {
  static auto& sender = *new telemetry::Sender(base::system_clock());
  return sender;
}

// The harness's memory made anew where it stands, on the same sender: the sign-in holds it by
// reference.
inline void forget_everything(Memory& memory) {
  telemetry::Sender& telemetry = memory.telemetry;
  std::destroy_at(&memory);
  new (&memory) Memory{.telemetry = telemetry};
}

}  // namespace td::agents::harness::bench
