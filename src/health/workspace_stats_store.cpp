#include <chrono>
#include <mutex>

#include "health/health.h"

namespace td::health {
namespace {

struct StatsStore {
  std::mutex mutex;
  std::optional<std::pair<uint64_t, nlohmann::json>> last;
};
StatsStore& store() {
  static StatsStore s;
  return s;
}

}  // namespace

void push_workspace_stats(nlohmann::json snapshot) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::lock_guard lock(store().mutex);
  store().last = std::pair{ms < 0 ? uint64_t{0} : static_cast<uint64_t>(ms), std::move(snapshot)};
}

std::optional<std::pair<uint64_t, nlohmann::json>> last_workspace_stats() {
  std::lock_guard lock(store().mutex);
  return store().last;
}

void reset_workspace_stats() {
  std::lock_guard lock(store().mutex);
  store().last.reset();
}

}  // namespace td::health
