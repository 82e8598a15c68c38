#include "core/ai/shared_stores.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>


namespace td::ai {
namespace {

using nlohmann::json;

template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

Guarded<std::optional<std::string>>& walk() {
  static Guarded<std::optional<std::string>> s;
  return s;
}
Guarded<std::optional<TabsMirror>>& mirror() {
  static Guarded<std::optional<TabsMirror>> s;
  return s;
}
std::atomic<bool>& mirror_connected() {
  static std::atomic<bool> v{false};
  return v;
}
std::atomic<std::uint64_t>& mirror_frames() {
  static std::atomic<std::uint64_t> v{0};
  return v;
}

Guarded<std::map<std::string, ResumePin>>& resumed_tabs() {
  static Guarded<std::map<std::string, ResumePin>> s;
  return s;
}
Guarded<std::set<std::string>>& dedupe_logged() {
  static Guarded<std::set<std::string>> s;
  return s;
}

}  // namespace

std::optional<std::string> ai_threads_walk() {
  std::lock_guard lock(walk().mutex);
  return walk().value;
}

void set_ai_threads_walk(std::optional<std::string> tid) {
  std::lock_guard lock(walk().mutex);
  walk().value = std::move(tid);
}

std::optional<TabsMirror> ai_tabs_mirror() {
  std::lock_guard lock(mirror().mutex);
  return mirror().value;
}

void set_ai_tabs_mirror(json tabs, base::TimePoint at) {
  std::lock_guard lock(mirror().mutex);
  mirror().value = TabsMirror{std::move(tabs), at};
}

bool ai_tabs_mirror_connected() { return mirror_connected().load(); }
void set_ai_tabs_mirror_connected(bool connected) { mirror_connected().store(connected); }
std::uint64_t ai_tabs_mirror_frames() { return mirror_frames().load(); }
void count_ai_tabs_mirror_frame() { mirror_frames().fetch_add(1); }

void ai_threads_resumed_tab_set(const std::string& res, ResumePin pin) {
  std::lock_guard lock(resumed_tabs().mutex);
  resumed_tabs().value[res] = std::move(pin);
}

std::optional<ResumePin> ai_threads_resumed_tab(const std::string& res) {
  std::lock_guard lock(resumed_tabs().mutex);
  const auto it = resumed_tabs().value.find(res);
  if (it == resumed_tabs().value.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, ResumePin> ai_threads_resumed_tabs() {
  std::lock_guard lock(resumed_tabs().mutex);
  return resumed_tabs().value;
}

bool ai_threads_dedupe_logged_insert(const std::string& text) {
  std::lock_guard lock(dedupe_logged().mutex);
  return dedupe_logged().value.insert(text).second;
}

void reset_shared_stores_for_tests() {
  {
    std::lock_guard lock(resumed_tabs().mutex);
    resumed_tabs().value.clear();
  }
  set_ai_threads_walk(std::nullopt);
  {
    std::lock_guard lock(mirror().mutex);
    mirror().value.reset();
  }
  mirror_connected().store(false);
  mirror_frames().store(0);
}

}  // namespace td::ai
