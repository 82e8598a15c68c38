#include "core/windows/tab_registry.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "base/text.h"

namespace td::windows {
namespace {

template <class Value>
struct Store {
  std::mutex mutex;
  std::map<std::string, Value, std::less<>> entries;
};

Store<TbwTabs>& tabs_store() {
  // The windows of the process share one registry of their tabs.
  static Store<TbwTabs> store;
  return store;
}

Store<TbwTipCard>& tip_store() {
  // The windows of the process share one registry of their tip cards.
  static Store<TbwTipCard> store;
  return store;
}

Store<std::chrono::steady_clock::time_point>& favicon_store() {
  // The windows of the process share one registry of their favicon times.
  static Store<std::chrono::steady_clock::time_point> store;
  return store;
}

// The closed windows whose entries are still kept, oldest first.
struct ClosedWindows {
  std::mutex mutex;
  std::deque<std::string> labels;
};
ClosedWindows& closed_windows() {
  // The windows of the process share one list of closed windows still kept.
  static ClosedWindows closed;
  return closed;
}

template <class Value>
void erase_label(Store<Value>& store, std::string_view label) {
  std::lock_guard lock(store.mutex);
  if (auto it = store.entries.find(label); it != store.entries.end()) store.entries.erase(it);
}

TbwTab* find_tab(TbwTabs& tabs, std::uint32_t id) {
  auto it = std::find_if(tabs.tabs.begin(), tabs.tabs.end(), [id](const TbwTab& t) { return t.id == id; });
  return it == tabs.tabs.end() ? nullptr : &*it;
}

// Runs change on the window's tab with that id, when both exist.
template <class Change>
void change_tab(std::string_view label, std::uint32_t id, Change change) {
  auto& store = tabs_store();
  std::lock_guard lock(store.mutex);
  auto it = store.entries.find(label);
  if (it == store.entries.end()) return;
  if (TbwTab* tab = find_tab(it->second, id)) change(*tab);
}

}  // namespace

nlohmann::json tab_json(const TbwTab& tab) {
  return {{"id", tab.id}, {"url", tab.url}, {"title", tab.title}, {"favicon", tab.favicon}};
}

std::uint32_t tbw_tab_add(std::string_view label, std::string url) {
  auto& store = tabs_store();
  std::lock_guard lock(store.mutex);
  auto it = store.entries.find(label);
  if (it == store.entries.end()) it = store.entries.emplace(std::string(label), TbwTabs{}).first;
  TbwTabs& tabs = it->second;
  const std::uint32_t id = tabs.next_id++;
  if (tabs.tabs.empty()) tabs.active = id;
  tabs.tabs.push_back({id, std::move(url), {}, {}});
  return id;
}

std::size_t tbw_tab_remove(std::string_view label, std::uint32_t id) {
  auto& store = tabs_store();
  std::lock_guard lock(store.mutex);
  auto it = store.entries.find(label);
  if (it == store.entries.end()) return 0;
  TbwTabs& tabs = it->second;
  std::erase_if(tabs.tabs, [id](const TbwTab& t) { return t.id == id; });
  if (tabs.tabs.empty()) {
    store.entries.erase(it);
    return 0;
  }
  if (tabs.active == id) tabs.active = tabs.tabs.front().id;
  return tabs.tabs.size();
}

void tbw_tab_activate(std::string_view label, std::uint32_t id) {
  auto& store = tabs_store();
  std::lock_guard lock(store.mutex);
  auto it = store.entries.find(label);
  if (it != store.entries.end() && find_tab(it->second, id)) it->second.active = id;
}

std::optional<std::uint32_t> tbw_active_tab(std::string_view label) {
  auto& store = tabs_store();
  std::lock_guard lock(store.mutex);
  auto it = store.entries.find(label);
  if (it == store.entries.end()) return std::nullopt;
  return it->second.active;
}

std::size_t tbw_tab_count(std::string_view label) {
  auto& store = tabs_store();
  std::lock_guard lock(store.mutex);
  auto it = store.entries.find(label);
  return it == store.entries.end() ? 0 : it->second.tabs.size();
}

std::optional<std::string> tbw_get_url(std::string_view label) {
  auto& store = tabs_store();
  std::lock_guard lock(store.mutex);
  auto it = store.entries.find(label);
  if (it == store.entries.end()) return std::nullopt;
  if (const TbwTab* tab = find_tab(it->second, it->second.active)) return tab->url;
  return std::nullopt;
}

void tbw_set_url(std::string_view label, std::uint32_t id, std::string url) {
  change_tab(label, id, [&](TbwTab& tab) {
    // A title and an icon belong to the address they were reported for.
    if (tab.url != url) {
      tab.title.clear();
      tab.favicon.clear();
    }
    tab.url = std::move(url);
  });
}

void tbw_set_title(std::string_view label, std::uint32_t id, std::string_view title) {
  const std::string_view trimmed = base::trim(title);
  if (trimmed.empty()) return;
  change_tab(label, id, [&](TbwTab& tab) { tab.title = std::string(trimmed); });
}

void tbw_set_favicon(std::string_view label, std::uint32_t id, std::string favicon) {
  if (favicon.empty()) return;
  change_tab(label, id, [&](TbwTab& tab) { tab.favicon = std::move(favicon); });
}

std::optional<TbwTabs> tbw_tabs_snapshot(std::string_view label) {
  auto& store = tabs_store();
  std::lock_guard lock(store.mutex);
  auto it = store.entries.find(label);
  if (it == store.entries.end()) return std::nullopt;
  return it->second;
}

void tbw_set_tip(std::string_view label, TbwTipCard card) {
  auto& store = tip_store();
  std::lock_guard lock(store.mutex);
  store.entries.insert_or_assign(std::string(label), std::move(card));
}

std::optional<TbwTipCard> tbw_get_tip(std::string_view label) {
  auto& store = tip_store();
  std::lock_guard lock(store.mutex);
  auto it = store.entries.find(label);
  if (it == store.entries.end()) return std::nullopt;
  return it->second;
}

bool tbw_favicon_capture_due(std::string_view label, const base::Clock& clock,
                             std::chrono::steady_clock::duration interval) {
  auto& store = favicon_store();
  const auto now = clock.now();
  std::lock_guard lock(store.mutex);
  auto it = store.entries.find(label);
  if (it != store.entries.end() && now - it->second < interval) return false;
  store.entries.insert_or_assign(std::string(label), now);
  return true;
}

void tbw_window_opened(std::string_view label) {
  auto& closed = closed_windows();
  std::lock_guard lock(closed.mutex);
  std::erase(closed.labels, label);
}

void tbw_window_closed(std::string_view label) {
  std::optional<std::string> dropped;
  {
    auto& closed = closed_windows();
    std::lock_guard lock(closed.mutex);
    std::erase(closed.labels, label);
    closed.labels.emplace_back(label);
    if (closed.labels.size() > kClosedWindowsKept) {
      dropped = std::move(closed.labels.front());
      closed.labels.pop_front();
    }
  }
  // One store at a time: no two of their mutexes are ever held together.
  if (dropped) {
    erase_label(tabs_store(), *dropped);
    erase_label(tip_store(), *dropped);
    erase_label(favicon_store(), *dropped);
  }
}

}  // namespace td::windows
