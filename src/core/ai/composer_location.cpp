#include "core/ai/composer_location.h"

#include <map>
#include <mutex>

#include "base/guarded.h"

namespace td::ai {

// Entries are never removed: an old one is only ignored, and a thread has one entry at most.
base::Guarded<std::map<std::string, RememberedComposer>>& process_composer_locations() {
  static base::Guarded<std::map<std::string, RememberedComposer>> instance;
  return instance;
}

namespace {

base::Guarded<std::map<std::string, RememberedComposer>>& memory() { return process_composer_locations(); }

}  // namespace

void ai_threads_locate_remember_at(const std::string& tid, ComposerLocation location,
                                   std::chrono::steady_clock::time_point now) {
  auto& m = memory();
  const std::lock_guard lock(m.mutex);
  m.value.insert_or_assign(tid, RememberedComposer{std::move(location), now});
}

std::optional<ComposerLocation> ai_threads_locate_recall_at(const std::string& tid,
                                                            std::chrono::steady_clock::time_point now) {
  auto& m = memory();
  const std::lock_guard lock(m.mutex);
  const auto it = m.value.find(tid);
  if (it == m.value.end()) return std::nullopt;
  // Whole seconds elapsed, so 19.9 s still counts and 20 s does not.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored);
  if (age >= kLocateMemorySecs) return std::nullopt;
  return it->second.location;
}

void ai_threads_locate_remember(const base::Clock& clock, const std::string& tid, ComposerLocation location) {
  ai_threads_locate_remember_at(tid, std::move(location), clock.now());
}

std::optional<ComposerLocation> ai_threads_locate_recall(const base::Clock& clock, const std::string& tid) {
  return ai_threads_locate_recall_at(tid, clock.now());
}

}  // namespace td::ai
