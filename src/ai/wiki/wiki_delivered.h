#pragma once

// What the wiki issue monitor remembers across notifications and restarts:
// - the seen set: every notification id, and every discussion id as -1000000 - id (so the two id
//   spaces never meet), recorded once looked at; bounded, the oldest entry leaves first;
// - the delivered record, "ai-threads-wiki-delivered.json": the notification ids and discussion
//   references ("<repo>#<n>") delivered into a thread, the newest 5,000 of each, written whole at
//   each delivery and read back at start, so that a restart delivers nothing a second time even
//   when marking a notification read failed or a discussion is still open.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace td::ai {

inline constexpr const char* kWikiDeliveredFile = "ai-threads-wiki-delivered.json";
inline constexpr std::size_t kWikiDeliveredMax = 5000;
inline constexpr std::size_t kWikiSeenMax = 20000;

// Records the id; true when it was not there yet.
bool ai_threads_notif_seen_insert(std::int64_t id);
std::size_t ai_threads_notif_seen_size();

// Whether the notification or discussion was delivered (this run or an earlier one).
bool ai_threads_wiki_notification_delivered(std::int64_t id);
bool ai_threads_wiki_discussion_delivered(const std::string& ref);
// Records a delivered queue item: its integer `notif_id`, else its `ref` text.
void ai_threads_wiki_mark_delivered(const nlohmann::json& item);
// Reads the delivered record from its file when this run has not yet done so.
void ai_threads_wiki_delivered_load();

// Empties the seen set and forgets the delivered record, which the next use reads again from its
// file: a restart of the program as these stores see it (tests only).
void reset_wiki_delivered_for_tests();

}  // namespace td::ai
