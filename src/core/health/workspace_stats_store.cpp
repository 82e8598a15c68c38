#include <chrono>
#include <mutex>

#include "base/guarded.h"
#include "core/health/health.h"

namespace td::health {
namespace {

using StatsStore = base::Guarded<std::optional<std::pair<uint64_t, nlohmann::json>>>;
StatsStore& store() {
  // The program has one workspace machine, so one latest stats reading to hand out.
  static StatsStore s;
  return s;
}

}  // namespace

void push_workspace_stats(nlohmann::json snapshot, const base::Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  std::lock_guard lock(store().mutex);
  store().value = std::pair{ms < 0 ? uint64_t{0} : static_cast<uint64_t>(ms), std::move(snapshot)};
}

std::optional<std::pair<uint64_t, nlohmann::json>> last_workspace_stats() {
  std::lock_guard lock(store().mutex);
  return store().value;
}

void reset_workspace_stats() {
  std::lock_guard lock(store().mutex);
  store().value.reset();
}

}  // namespace td::health
