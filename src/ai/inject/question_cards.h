#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The page scripts that read and fill an agent's question card in a chat web view.

namespace td::ai {

// Answers the JSON text of {href, headers, question, options} in a frame showing a card, "" in
// any other frame.
std::string_view question_card_reader_script();

// The filling script called with the answer items (answer_items) as its one argument; it answers
// the JSON text of {ok, submitted, answered, error}, or of a failure with `ok` false and `error`.
std::string question_card_answer_script(const nlohmann::json& items);

}  // namespace td::ai
