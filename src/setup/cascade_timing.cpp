#include "setup/cascade_timing.h"

#include <mutex>

namespace td::setup {

namespace {

struct TimingState {
  std::mutex mutex;
  CascadeTiming timing;
};

TimingState& state() {
  static TimingState s;
  return s;
}

}  // namespace

CascadeTiming cascade_timing() {
  std::lock_guard lock(state().mutex);
  return state().timing;
}

void set_cascade_timing(std::optional<CascadeTiming> timing) {
  std::lock_guard lock(state().mutex);
  state().timing = timing.value_or(CascadeTiming{});
}

}  // namespace td::setup
