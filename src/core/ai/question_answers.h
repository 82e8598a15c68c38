#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// What a caller asks to answer on an agent's question card, as the items the filling page script
// consumes: one {q, picks, other} per question. A body asks for one answer (`question`,
// `option`, `options`, `other`) or holds an `answers` array of such objects.

namespace td::ai {

inline constexpr std::string_view kSayWhatToAnswer =
    "say what to answer: option (a label or 0-based index), options [...] for a multi-select, other (typed text), "
    "or answers [{question, option|options|other}] for several questions";

// One asked answer as an item: `q` is its `question` when that is a number or a text, else the default;
// `picks` the `option` then each of `options`, texts as they are and numbers as their JSON text
// (2 stays "2", 2.0 stays "2.0"), other types dropped; `other` its text or null.
nlohmann::json one(const nlohmann::json& asked, const nlohmann::json& default_question);

// The items of a request body, as a JSON array: one per `answers` entry (default question its
// position) when `answers` is an array, else the body as the one answer (default question 0).
nlohmann::json answer_items(const nlohmann::json& body);

// Some item picks an option or types an Other text; without that nothing may be touched.
bool answers_something(const nlohmann::json& items);

// {headers, question} of each read card, in order (null where a member is missing).
nlohmann::json question_summaries(const std::vector<std::pair<std::int64_t, nlohmann::json>>& cards);

// The first (context id, text) whose text parses as JSON, with the parsed value.
std::optional<std::pair<std::int64_t, nlohmann::json>> first_readable_card(
    const std::vector<std::pair<std::int64_t, std::string>>& answers);

}  // namespace td::ai
