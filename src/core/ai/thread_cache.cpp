#include "core/ai/thread_cache.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <list>
#include <mutex>

#include <fmt/format.h>

#include "base/async_answer.h"
#include "base/guarded.h"
#include "base/json_read.h"
#include "base/tasks.h"

namespace td::ai {

ThreadCacheStores& process_thread_cache() {
  // The program's one thread cache: entry hands it to the delivery and to the owners above.
  static ThreadCacheStores stores;
  return stores;
}

namespace {

using nlohmann::json;

std::string text_or_empty(const json& object, const char* key) { return base::json_text_or(object, key, ""); }

std::uint64_t unsigned_or_zero(const json& object, const char* key) { return base::json_count_or(object, key, 0); }

}  // namespace

std::optional<json> ai_threads_cache_get(ThreadCacheStores& stores, std::chrono::nanoseconds max_age,
                                         const base::Clock& clock) {
  auto& tree = stores.tree;
  std::lock_guard lock(tree.mutex);
  if (!tree.value) return std::nullopt;
  const auto age = clock.now() - tree.value->second;
  if (age > max_age) return std::nullopt;
  json copy = tree.value->first;
  if (copy.is_object()) {
    copy["cache_age_ms"] = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
  }
  return copy;
}

void ai_threads_cache_put(ThreadCacheStores& stores, const json& tree, const base::Clock& clock) {
  {
    std::lock_guard lock(stores.tree.mutex);
    stores.tree.value.emplace(tree, clock.now());
  }
  ai_threads_tree_bump(stores);
}

bool ai_threads_cache_patch(ThreadCacheStores& stores, const std::function<bool(json& tree)>& patch) {
  bool changed = false;
  {
    std::lock_guard lock(stores.tree.mutex);
    if (!stores.tree.value) return false;
    changed = patch(stores.tree.value->first);
  }
  if (changed) ai_threads_tree_bump(stores);
  return changed;
}

std::uint64_t ai_threads_tree_seq(const ThreadCacheStores& stores) { return stores.waiters.seq.load(); }

void ai_threads_tree_bump(ThreadCacheStores& stores) {
  auto& waiters = stores.waiters;
  std::list<base::Answer<void>> woken;
  {
    std::lock_guard lock(waiters.mutex);
    waiters.seq.fetch_add(1);
    woken.swap(waiters.waiting);
  }
  for (auto& answer : woken) answer();
}

boost::asio::awaitable<std::uint64_t> ai_threads_wait_tree(ThreadCacheStores& stores, base::Clock& clock,
                                                           std::uint64_t since, std::chrono::milliseconds limit) {
  auto& waiters = stores.waiters;
  const auto deadline = clock.now() + limit;
  for (;;) {
    const std::uint64_t seq = waiters.seq.load();
    if (seq > since) co_return seq;
    const auto left = deadline - clock.now();
    if (left <= base::Duration::zero()) co_return seq;
    // Registered under the lock that the bump takes, after a fresh look at the sequence, so that
    // a change between the test above and the registration is never missed.
    auto wait = base::await_answer<void>([since, &waiters](base::Answer<void> answer) {
      std::lock_guard lock(waiters.mutex);
      if (waiters.seq.load() > since) {
        answer();
        return;
      }
      waiters.waiting.push_back(std::move(answer));
    });
    try {
      (void)co_await base::within(clock, left, std::move(wait));
    } catch (const std::exception&) {
      // a waiter dropped unanswered (reset by a test) looks again
    }
  }
}

bool patch_tabs_snapshot(json& tree, const json& snapshot_groups, bool& unmatched) {
  if (!tree.is_object() || !tree.contains("groups") || !tree["groups"].is_array()) return false;
  std::vector<json> pool;
  for (const auto& group : tree["groups"]) {
    if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
    for (const auto& row : group["threads"]) pool.push_back(row);
  }
  json groups = json::array();
  const json no_groups = json::array();
  for (const auto& snap : snapshot_groups.is_array() ? snapshot_groups : no_groups) {
    const std::uint64_t g = unsigned_or_zero(snap, "group");
    json rows = json::array();
    const json* tabs = snap.is_object() && snap.contains("tabs") && snap["tabs"].is_array() ? &snap["tabs"] : nullptr;
    for (const auto& tab : tabs ? *tabs : no_groups) {
      const std::string label = text_or_empty(tab, "label");
      const std::uint64_t i = unsigned_or_zero(tab, "i");
      const bool active = tab.is_object() && tab.contains("active") && tab["active"].is_boolean() && tab["active"].get<bool>();
      if (pool.empty()) {
        unmatched = true;
        continue;
      }
      const auto fits = [&](const json& row) {
        std::string match = text_or_empty(row, "ai_title");
        if (!(row.is_object() && row.contains("ai_title") && row["ai_title"].is_string())) match = text_or_empty(row, "label");
        return match == label;
      };
      auto found = std::find_if(pool.begin(), pool.end(), fits);
      // Titles repeat ("New chat" twice): taking the first would swap two conversations' rows
      // when their tabs trade places, so of several the row that held this very position wins,
      // and with none of them there the census decides.
      if (found != pool.end() && std::find_if(std::next(found), pool.end(), fits) != pool.end()) {
        const std::string position = fmt::format("g{}t{}", g, i);
        found = std::find_if(pool.begin(), pool.end(),
                             [&](const json& row) { return fits(row) && text_or_empty(row, "tid") == position; });
      }
      if (found == pool.end()) {
        unmatched = true;
        continue;
      }
      json row = std::move(*found);
      pool.erase(found);
      if (row.is_object()) {
        row["tid"] = fmt::format("g{}t{}", g, i);
        row["active"] = active;
      }
      rows.push_back(std::move(row));
    }
    json focused = snap.is_object() && snap.contains("focused") ? snap["focused"] : json(false);
    groups.push_back({{"group", g}, {"focused", std::move(focused)}, {"threads", std::move(rows)}, {"other_tabs", 0}});
  }
  tree["groups"] = std::move(groups);
  return true;
}

bool patch_tab_closed(json& tree, const std::string& label) {
  if (!tree.is_object() || !tree.contains("groups") || !tree["groups"].is_array()) return false;
  for (auto& group : tree["groups"]) {
    if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
    auto& rows = group["threads"];
    for (auto it = rows.begin(); it != rows.end(); ++it) {
      if (it->is_object() && it->contains("label") && (*it)["label"].is_string() && (*it)["label"] == label) {
        rows.erase(it);
        return true;
      }
    }
  }
  return false;
}

bool patch_tab_renamed(json& tree, const std::string& tid, const std::string& label) {
  if (!tree.is_object() || !tree.contains("groups") || !tree["groups"].is_array()) return false;
  bool changed = false;
  for (auto& group : tree["groups"]) {
    if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
    for (auto& row : group["threads"]) {
      if (!row.is_object() || !row.contains("tid") || !row["tid"].is_string() || row["tid"] != tid) continue;
      row["label"] = label;
      row.erase("label_full");
      changed = true;
    }
  }
  return changed;
}

bool patch_focus(json& tree, std::optional<std::int64_t> g, std::optional<std::int64_t> t) {
  if (!tree.is_object() || !tree.contains("groups") || !tree["groups"].is_array()) return false;
  bool visited = false;
  for (auto& group : tree["groups"]) {
    std::optional<std::int64_t> index;
    if (group.is_object() && group.contains("group") && group["group"].is_number_integer() &&
        (group["group"].is_number_unsigned() || group["group"].get<std::int64_t>() >= 0)) {
      index = group["group"].get<std::int64_t>();
    }
    const bool focused = index ? (g && *index == *g) : !g;
    if (!group.is_object()) continue;
    group["focused"] = focused;
    if (!group.contains("threads") || !group["threads"].is_array()) continue;
    for (auto& row : group["threads"]) {
      if (!row.is_object()) continue;
      visited = true;
      if (t && focused) row["active"] = g && text_or_empty(row, "tid") == fmt::format("g{}t{}", *g, *t);
      row["foreground"] = row.contains("active") && row["active"] == json(true) && focused;
    }
  }
  return visited;
}

std::string ai_threads_sig(ThreadCacheStores& stores) {
  std::lock_guard lock(stores.sig.mutex);
  return stores.sig.value;
}

void set_ai_threads_sig(ThreadCacheStores& stores, std::string sig) {
  std::lock_guard lock(stores.sig.mutex);
  stores.sig.value = std::move(sig);
}

void ai_threads_dom_events_push(ThreadCacheStores& stores, json event) {
  auto& ring = stores.dom_events;
  std::lock_guard lock(ring.mutex);
  ring.value.push_back(std::move(event));
  while (ring.value.size() > kDomEventRing) ring.value.pop_front();
}

std::vector<json> ai_threads_dom_events(ThreadCacheStores& stores) {
  auto& ring = stores.dom_events;
  std::lock_guard lock(ring.mutex);
  return {ring.value.begin(), ring.value.end()};
}

std::optional<base::TimePoint> ai_threads_dom_event_census_at(ThreadCacheStores& stores) {
  std::lock_guard lock(stores.dom_census_at.mutex);
  return stores.dom_census_at.value;
}

void set_ai_threads_dom_event_census_at(ThreadCacheStores& stores, base::TimePoint at) {
  std::lock_guard lock(stores.dom_census_at.mutex);
  stores.dom_census_at.value = at;
}

std::uint64_t ai_threads_hook_record(ThreadCacheStores& stores, const base::Clock& clock, json body) {
  const std::uint64_t number = stores.hook_count.fetch_add(1) + 1;
  std::lock_guard lock(stores.hook_last.mutex);
  stores.hook_last.value = HookEvent{clock.now(), std::move(body)};
  return number;
}

std::uint64_t ai_threads_hook_count(const ThreadCacheStores& stores) { return stores.hook_count.load(); }

std::optional<HookEvent> ai_threads_hook_last(ThreadCacheStores& stores) {
  std::lock_guard lock(stores.hook_last.mutex);
  return stores.hook_last.value;
}

}  // namespace td::ai
