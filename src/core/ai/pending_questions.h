#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/guarded.h"

// The multiple-choice question an agent is waiting on, per conversation, as its lifecycle hook
// reported it; in memory only, forgotten at exit. Keyed by the conversation's bare session id.

namespace td::ai {

// Past this many the oldest questions are dropped: guards against hook events from the workspace
// naming ever new conversations and growing the map without end.
inline constexpr std::size_t kPendingQuestionsMax = 2000;

// The compact record of a question tool's input: {at_ms, questions: [{header, multi_select,
// options: [{description, label}], text}]}. Malformed input gives empty texts, false and empty
// lists; nothing is filtered out.
// `at_ms` is `clock`'s wall time.
nlohmann::json ai_threads_question_from_tool_input(const base::Clock& clock, const nlohmann::json& tool_input);

// Sets (or replaces) the key's record; without a record, removes the key.
void ai_threads_question_set(const std::string& key, std::optional<nlohmann::json> record);

// Every pending question: key -> record.
nlohmann::json ai_threads_questions_pending();

// Applies one lifecycle hook event to the store: the question tool's start sets the record, its
// end or the agent's stop clears it; a payload without a session id changes nothing.
void ai_threads_question_on_hook(const base::Clock& clock, std::string_view hook_event, const nlohmann::json& payload);

// The store itself: the records by key, with the order they were set in so that the oldest can go
// first.
struct PendingQuestions {
  std::map<std::string, std::pair<std::uint64_t, nlohmann::json>> by_key;
  std::map<std::uint64_t, std::string> by_age;
  std::uint64_t next = 0;
};
// Where the process keeps its one store, which every function above reads and changes.
base::Guarded<PendingQuestions>& process_pending_questions();

}  // namespace td::ai
