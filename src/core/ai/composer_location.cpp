#include "core/ai/composer_location.h"

#include <map>
#include <mutex>

namespace td::ai {

void ComposerLocations::remember_at(const std::string& tid, ComposerLocation location,
                                    std::chrono::steady_clock::time_point now) {
  const std::lock_guard lock(mutex_);
  stored_.insert_or_assign(tid, RememberedComposer{std::move(location), now});
}

std::optional<ComposerLocation> ComposerLocations::recall_at(const std::string& tid,
                                                             std::chrono::steady_clock::time_point now) const {
  const std::lock_guard lock(mutex_);
  const auto it = stored_.find(tid);
  if (it == stored_.end()) return std::nullopt;
  // Whole seconds elapsed, so 19.9 s still counts and 20 s does not.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored);
  if (age >= kLocateMemorySecs) return std::nullopt;
  return it->second.location;
}

void ComposerLocations::remember(const base::Clock& clock, const std::string& tid, ComposerLocation location) {
  remember_at(tid, std::move(location), clock.now());
}

std::optional<ComposerLocation> ComposerLocations::recall(const base::Clock& clock, const std::string& tid) const {
  return recall_at(tid, clock.now());
}

}  // namespace td::ai
