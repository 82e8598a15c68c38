/*
 * Holds three in-memory maps by thread key, each behind its own mutex: queued issue items, watch
 * figures and suggested repositories. Setters and readers lock one map, work on it and return
 * copies or moved-out values, so no reference into a map outlives its lock. The queue is also a
 * delivery line: append adds at the back, take removes an item, and put_front returns it to the
 * head. The overloads given a WikiThreadStores read that object instead of the process's own.
 */
#include "core/ai/wiki_thread_stores.h"

#include <algorithm>
#include <mutex>

namespace td::ai {

WikiThreadStores& process_wiki_thread_stores() {
  // Process-wide: the wiki side's notes per thread key, kept for every census to copy onto its rows.
  static WikiThreadStores stores;
  return stores;
}

namespace {

template <class Value>
using KeyedStore = base::Guarded<std::map<std::string, Value>>;

KeyedStore<std::vector<nlohmann::json>>& issue_queue() { return process_wiki_thread_stores().issue_queue; }
KeyedStore<nlohmann::json>& watch_stats() { return process_wiki_thread_stores().watch_stats; }
KeyedStore<std::string>& repo_suggestions() { return process_wiki_thread_stores().repo_suggestions; }

// The value is copied while the lock is held. An absent key gives nullopt, which stays distinct
// from a stored empty value.
template <class Value>
std::optional<Value> lookup(KeyedStore<Value>& store, const std::string& key) {
  std::lock_guard guard(store.mutex);
  const auto found = store.value.find(key);
  if (found == store.value.end()) return std::nullopt;
  return found->second;
}

}  // namespace

void ai_threads_issue_queue_set(const std::string& key, std::vector<nlohmann::json> queued) {
  auto& store = issue_queue();
  std::lock_guard guard(store.mutex);
  store.value[key] = std::move(queued);
}

std::map<std::string, std::size_t> ai_threads_issue_queue_lengths() {
  return ai_threads_issue_queue_lengths(process_wiki_thread_stores());
}

std::map<std::string, std::size_t> ai_threads_issue_queue_lengths(WikiThreadStores& stores) {
  auto& store = stores.issue_queue;
  std::lock_guard guard(store.mutex);
  std::map<std::string, std::size_t> lengths;
  // A key set to an empty list is reported with length 0, not left out.
  for (const auto& [key, queued] : store.value) lengths.emplace(key, queued.size());
  return lengths;
}

std::map<std::string, std::vector<nlohmann::json>> ai_threads_issue_queue() {
  auto& store = issue_queue();
  std::lock_guard guard(store.mutex);
  return store.value;
}

std::vector<nlohmann::json> ai_threads_issue_queue_for(const std::string& key) {
  return lookup(issue_queue(), key).value_or(std::vector<nlohmann::json>{});
}

void ai_threads_issue_queue_append(const std::string& key, nlohmann::json item) {
  auto& store = issue_queue();
  std::lock_guard guard(store.mutex);
  // operator[] creates the list when the key is new, so the first append needs no earlier set.
  store.value[key].push_back(std::move(item));
}

std::expected<nlohmann::json, std::string> ai_threads_issue_queue_take(const std::string& key,
                                                                       std::optional<std::int64_t> notif_id) {
  auto& store = issue_queue();
  std::lock_guard guard(store.mutex);
  const auto found = store.value.find(key);
  if (found == store.value.end()) return std::unexpected("no queued issues for this thread");
  auto& items = found->second;
  auto chosen = items.begin();
  if (notif_id) {
    chosen = std::find_if(items.begin(), items.end(), [&](const nlohmann::json& item) {
      // An item that is not an object gets end() here and so never matches, nor does one whose id
      // is missing or not an integer.
      const auto id = item.is_object() ? item.find("notif_id") : item.end();
      if (id == item.end() || !id->is_number_integer()) return false;
      // The JSON library keeps signed and unsigned integers apart. The sign is tested before the
      // cast because -1 would turn into 18446744073709551615 and could match a huge id.
      if (id->is_number_unsigned()) return *notif_id >= 0 && id->get<std::uint64_t>() == std::uint64_t(*notif_id);
      return id->get<std::int64_t>() == *notif_id;
    });
    if (chosen == items.end()) return std::unexpected("that notification is no longer queued");
  } else if (items.empty()) {
    return std::unexpected("no queued issues for this thread");
  }
  // Moved out before the erase, which destroys the element and invalidates the iterator.
  nlohmann::json item = std::move(*chosen);
  items.erase(chosen);
  // "items" refers into this entry and must not be used after it is erased. From ids 5 and 7,
  // taking 5 leaves 7; a take without an id then returns 7 and drops the key, and the next take
  // reports no queued issues.
  if (items.empty()) store.value.erase(found);
  return item;
}

void ai_threads_issue_queue_put_front(const std::string& key, nlohmann::json item) {
  auto& store = issue_queue();
  std::lock_guard guard(store.mutex);
  // The take may have dropped the key along with its last item; operator[] brings it back. At the
  // head, the item is the next one a take without an id returns.
  auto& items = store.value[key];
  items.insert(items.begin(), std::move(item));
}

void ai_threads_watch_stats_set(const std::string& key, nlohmann::json figures) {
  auto& store = watch_stats();
  std::lock_guard guard(store.mutex);
  store.value[key] = std::move(figures);
}

std::optional<nlohmann::json> ai_threads_watch_stats_for(const std::string& key) { return lookup(watch_stats(), key); }

std::optional<nlohmann::json> ai_threads_watch_stats_for(WikiThreadStores& stores, const std::string& key) {
  return lookup(stores.watch_stats, key);
}

nlohmann::json ai_threads_watch_stats() {
  auto& store = watch_stats();
  std::lock_guard guard(store.mutex);
  // Starts as an object so that an empty store yields {} and not null.
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [key, figures] : store.value) all[key] = figures;
  return all;
}

void ai_threads_repo_suggestion_set(const std::string& key, std::string repo) {
  auto& store = repo_suggestions();
  std::lock_guard guard(store.mutex);
  store.value[key] = std::move(repo);
}

std::optional<std::string> ai_threads_repo_suggestion_for(const std::string& key) {
  return lookup(repo_suggestions(), key);
}

std::optional<std::string> ai_threads_repo_suggestion_for(WikiThreadStores& stores, const std::string& key) {
  return lookup(stores.repo_suggestions, key);
}

}  // namespace td::ai
