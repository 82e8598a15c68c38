#include "ai/census/question_cards.h"

#include "ai/census/census_script.h"
#include "ai/census/scripts.h"
#include "shell/script_call.h"

namespace td::ai {

std::string_view question_card_reader_script() { return script_body(question_card_read_script_source()); }

std::string question_card_answer_script(const nlohmann::json& items) {
  return shell::script_call(script_body(question_card_answer_script_source()), items);
}

}  // namespace td::ai
