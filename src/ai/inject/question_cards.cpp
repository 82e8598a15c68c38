/*
 * Prepares the two question-card page scripts for evaluation: the reader as its bare body, the
 * filler as a call carrying the items.
 */
#include "ai/inject/question_cards.h"

#include "ai/inject/scripts.h"
#include "ai/pages/census_script.h"
#include "shell/script_call.h"

namespace td::ai {

std::string_view question_card_reader_script() { return script_body(question_card_read_script_source()); }

std::string question_card_answer_script(const nlohmann::json& items) {
  return shell::script_call(script_body(question_card_answer_script_source()), items);
}

}  // namespace td::ai
