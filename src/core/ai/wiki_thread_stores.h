#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/guarded.h"

// What the wiki side keeps per thread key ("<type>:<sid>") in memory, for the census to copy onto
// its rows: the wiki issue notifications queued for a thread, the watch figures of the thread's
// linked repository and a repository suggested for a thread that has none. The wiki-issue monitor
// and the repository watcher fill them; until they run, every store reads empty. Each store has
// its own lock, held only for one copy, lookup or change.

namespace td::ai {

// The issue notifications queued for a thread, replacing its list (an empty list stays as an entry).
void ai_threads_issue_queue_set(const std::string& key, std::vector<nlohmann::json> queued);
// Every key of the queue with the length of its list.
std::map<std::string, std::size_t> ai_threads_issue_queue_lengths();
// A copy of the whole queue, and of one key's list (empty when the key has none).
std::map<std::string, std::vector<nlohmann::json>> ai_threads_issue_queue();
std::vector<nlohmann::json> ai_threads_issue_queue_for(const std::string& key);
// Appends an item at the end of the key's list (the newest).
void ai_threads_issue_queue_append(const std::string& key, nlohmann::json item);
// Takes an item out for delivery: the one whose integer `notif_id` equals notif_id, else the
// oldest; a list left empty loses its key. Errors: "no queued issues for this thread", "that
// notification is no longer queued".
std::expected<nlohmann::json, std::string> ai_threads_issue_queue_take(const std::string& key,
                                                                       std::optional<std::int64_t> notif_id);
// Puts an item whose delivery failed back in front of the key's list.
void ai_threads_issue_queue_put_front(const std::string& key, nlohmann::json item);

// The watch figures of a thread's linked repository, copied onto the row unchanged.
void ai_threads_watch_stats_set(const std::string& key, nlohmann::json figures);
std::optional<nlohmann::json> ai_threads_watch_stats_for(const std::string& key);
// Every key's figures, as one object.
nlohmann::json ai_threads_watch_stats();

// A repository suggested for a thread that has no link.
void ai_threads_repo_suggestion_set(const std::string& key, std::string repo);
std::optional<std::string> ai_threads_repo_suggestion_for(const std::string& key);

// The three stores by thread key, each under its own lock.
struct WikiThreadStores {
  base::Guarded<std::map<std::string, std::vector<nlohmann::json>>> issue_queue;
  base::Guarded<std::map<std::string, nlohmann::json>> watch_stats;
  base::Guarded<std::map<std::string, std::string>> repo_suggestions;
};
// Where the process keeps them, which every function above reads and changes.
WikiThreadStores& process_wiki_thread_stores();
// The census's reads of `stores`, for an owner handed them.
std::map<std::string, std::size_t> ai_threads_issue_queue_lengths(WikiThreadStores& stores);
std::optional<nlohmann::json> ai_threads_watch_stats_for(WikiThreadStores& stores, const std::string& key);
std::optional<std::string> ai_threads_repo_suggestion_for(WikiThreadStores& stores, const std::string& key);

}  // namespace td::ai
