#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"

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

// Empties the store (tests only).
void reset_pending_questions_for_tests();

}  // namespace td::ai
