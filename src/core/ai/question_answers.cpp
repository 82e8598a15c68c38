#include "core/ai/question_answers.h"

namespace td::ai {

using nlohmann::json;

namespace {

// A number as its JSON text keeps what the caller wrote apart: "2" picks by position, "2.0" is a
// label to match.
void add_pick(json& picks, const json& value) {
  if (value.is_string()) {
    picks.push_back(value);
  } else if (value.is_number()) {
    picks.push_back(value.dump());
  }
}

}  // namespace

json one(const json& asked, const json& default_question) {
  json picks = json::array();
  json other = nullptr;
  json q = default_question;
  if (asked.is_object()) {
    if (const auto option = asked.find("option"); option != asked.end()) add_pick(picks, *option);
    if (const auto options = asked.find("options"); options != asked.end() && options->is_array()) {
      for (const json& entry : *options) add_pick(picks, entry);
    }
    if (const auto text = asked.find("other"); text != asked.end() && text->is_string()) other = *text;
    if (const auto question = asked.find("question");
        question != asked.end() && (question->is_number() || question->is_string())) {
      q = *question;
    }
  }
  return json{{"other", std::move(other)}, {"picks", std::move(picks)}, {"q", std::move(q)}};
}

json answer_items(const json& body) {
  json items = json::array();
  if (body.is_object()) {
    if (const auto answers = body.find("answers"); answers != body.end() && answers->is_array()) {
      for (std::size_t i = 0; i < answers->size(); ++i) items.push_back(one((*answers)[i], json(i)));
      return items;
    }
  }
  items.push_back(one(body, json(0)));
  return items;
}

bool answers_something(const json& items) {
  if (!items.is_array()) return false;
  for (const json& item : items) {
    if (!item.is_object()) continue;
    if (const auto picks = item.find("picks"); picks != item.end() && picks->is_array() && !picks->empty()) return true;
    if (const auto other = item.find("other"); other != item.end() && !other->is_null()) return true;
  }
  return false;
}

json question_summaries(const std::vector<std::pair<std::int64_t, json>>& cards) {
  json summaries = json::array();
  for (const auto& [ctx, card] : cards) {
    json summary = {{"headers", nullptr}, {"question", nullptr}};
    if (card.is_object()) {
      for (const char* name : {"headers", "question"}) {
        if (const auto member = card.find(name); member != card.end()) summary[name] = *member;
      }
    }
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

std::optional<std::pair<std::int64_t, json>> first_readable_card(
    const std::vector<std::pair<std::int64_t, std::string>>& answers) {
  for (const auto& [ctx, text] : answers) {
    json value = json::parse(text, nullptr, false);
    if (!value.is_discarded()) return std::pair{ctx, std::move(value)};
  }
  return std::nullopt;
}

}  // namespace td::ai
