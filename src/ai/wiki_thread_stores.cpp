#include "ai/wiki_thread_stores.h"

#include <mutex>

namespace td::ai {
namespace {

template <class Value>
struct KeyedStore {
  std::mutex lock;
  std::map<std::string, Value> entries;
};

KeyedStore<std::vector<nlohmann::json>>& issue_queue() {
  static KeyedStore<std::vector<nlohmann::json>> store;
  return store;
}

KeyedStore<nlohmann::json>& watch_stats() {
  static KeyedStore<nlohmann::json> store;
  return store;
}

KeyedStore<std::string>& repo_suggestions() {
  static KeyedStore<std::string> store;
  return store;
}

template <class Value>
std::optional<Value> lookup(KeyedStore<Value>& store, const std::string& key) {
  std::lock_guard guard(store.lock);
  const auto found = store.entries.find(key);
  if (found == store.entries.end()) return std::nullopt;
  return found->second;
}

}  // namespace

void ai_threads_issue_queue_set(const std::string& key, std::vector<nlohmann::json> queued) {
  auto& store = issue_queue();
  std::lock_guard guard(store.lock);
  store.entries[key] = std::move(queued);
}

std::map<std::string, std::size_t> ai_threads_issue_queue_lengths() {
  auto& store = issue_queue();
  std::lock_guard guard(store.lock);
  std::map<std::string, std::size_t> lengths;
  for (const auto& [key, queued] : store.entries) lengths.emplace(key, queued.size());
  return lengths;
}

void ai_threads_watch_stats_set(const std::string& key, nlohmann::json figures) {
  auto& store = watch_stats();
  std::lock_guard guard(store.lock);
  store.entries[key] = std::move(figures);
}

std::optional<nlohmann::json> ai_threads_watch_stats_for(const std::string& key) { return lookup(watch_stats(), key); }

nlohmann::json ai_threads_watch_stats() {
  auto& store = watch_stats();
  std::lock_guard guard(store.lock);
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [key, figures] : store.entries) all[key] = figures;
  return all;
}

void ai_threads_repo_suggestion_set(const std::string& key, std::string repo) {
  auto& store = repo_suggestions();
  std::lock_guard guard(store.lock);
  store.entries[key] = std::move(repo);
}

std::optional<std::string> ai_threads_repo_suggestion_for(const std::string& key) {
  return lookup(repo_suggestions(), key);
}

namespace {
template <class Value>
void clear(KeyedStore<Value>& store) {
  std::lock_guard guard(store.lock);
  store.entries.clear();
}
}  // namespace

void reset_wiki_thread_stores_for_tests() {
  clear(issue_queue());
  clear(watch_stats());
  clear(repo_suggestions());
}

}  // namespace td::ai
