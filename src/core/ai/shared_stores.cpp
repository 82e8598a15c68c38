#include "core/ai/shared_stores.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>


namespace td::ai {

SharedStores& process_shared_stores() {
  // Process-wide: the one editor's tab walk, mirror and resume pins, reached by every route and task below.
  static SharedStores stores;
  return stores;
}

namespace {

using nlohmann::json;

SharedStores& stores() { return process_shared_stores(); }
base::Guarded<std::optional<std::string>>& walk() { return stores().walk; }
base::Guarded<std::optional<TabsMirror>>& mirror() { return stores().mirror; }
std::atomic<bool>& mirror_connected() { return stores().mirror_connected; }
std::atomic<std::uint64_t>& mirror_frames() { return stores().mirror_frames; }
base::Guarded<std::map<std::string, ResumePin>>& resumed_tabs() { return stores().resumed_tabs; }
base::Guarded<std::set<std::string>>& dedupe_logged() { return stores().dedupe_logged; }

}  // namespace

std::optional<std::string> ai_threads_walk() {
  std::lock_guard lock(walk().mutex);
  return walk().value;
}

void set_ai_threads_walk(std::optional<std::string> tid) {
  std::lock_guard lock(walk().mutex);
  walk().value = std::move(tid);
}

std::optional<TabsMirror> ai_tabs_mirror() { return ai_tabs_mirror(stores()); }

std::optional<TabsMirror> ai_tabs_mirror(SharedStores& stores) {
  std::lock_guard lock(stores.mirror.mutex);
  return stores.mirror.value;
}

void set_ai_tabs_mirror(json tabs, base::TimePoint at) {
  std::lock_guard lock(mirror().mutex);
  mirror().value = TabsMirror{std::move(tabs), at};
}

bool ai_tabs_mirror_connected() { return mirror_connected().load(); }
bool ai_tabs_mirror_connected(SharedStores& stores) { return stores.mirror_connected.load(); }
void set_ai_tabs_mirror_connected(bool connected) { mirror_connected().store(connected); }
std::uint64_t ai_tabs_mirror_frames() { return mirror_frames().load(); }
void count_ai_tabs_mirror_frame() { mirror_frames().fetch_add(1); }

void ai_threads_resumed_tab_set(const std::string& res, ResumePin pin) {
  ai_threads_resumed_tab_set(stores(), res, std::move(pin));
}

void ai_threads_resumed_tab_set(SharedStores& stores, const std::string& res, ResumePin pin) {
  std::lock_guard lock(stores.resumed_tabs.mutex);
  stores.resumed_tabs.value[res] = std::move(pin);
}

std::optional<ResumePin> ai_threads_resumed_tab(const std::string& res) {
  std::lock_guard lock(resumed_tabs().mutex);
  const auto it = resumed_tabs().value.find(res);
  if (it == resumed_tabs().value.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, ResumePin> ai_threads_resumed_tabs(SharedStores& stores) {
  std::lock_guard lock(stores.resumed_tabs.mutex);
  return stores.resumed_tabs.value;
}

bool ai_threads_dedupe_logged_insert(const std::string& text) { return ai_threads_dedupe_logged_insert(stores(), text); }

bool ai_threads_dedupe_logged_insert(SharedStores& stores, const std::string& text) {
  std::lock_guard lock(stores.dedupe_logged.mutex);
  return stores.dedupe_logged.value.insert(text).second;
}

}  // namespace td::ai
