#include "core/ai/pending_questions.h"
#include "base/json_read.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

namespace td::ai {
namespace {

using nlohmann::json;

constexpr std::string_view kQuestionTool = "AskUserQuestion";

std::string text_member(const json& object, const char* key) { return base::json_text_or(object, key, ""); }

json question_object(const json& question) {
  json options = json::array();
  if (question.is_object()) {
    auto it = question.find("options");
    if (it != question.end() && it->is_array()) {
      for (const json& option : *it) {
        options.push_back({{"description", text_member(option, "description")}, {"label", text_member(option, "label")}});
      }
    }
  }
  return {{"header", text_member(question, "header")},
          {"multi_select", base::json_true(question, "multiSelect")},
          {"options", std::move(options)},
          {"text", text_member(question, "question")}};
}

// The conversation's session id as the hook reports it; none when it names neither.
std::optional<std::string> session_key(const json& payload) {
  for (const char* member : {"session_id", "conversationId"}) {
    std::string id = text_member(payload, member);
    if (!id.empty()) return id;
  }
  return std::nullopt;
}

}  // namespace

base::Guarded<PendingQuestions>& process_pending_questions() {
  // Process-wide: every agent's lifecycle hooks set and clear their questions here, and every answer reads them.
  static base::Guarded<PendingQuestions> p;
  return p;
}

json ai_threads_question_from_tool_input(const base::Clock& clock, const json& tool_input) {
  json questions = json::array();
  if (tool_input.is_object()) {
    auto it = tool_input.find("questions");
    if (it != tool_input.end() && it->is_array()) {
      for (const json& question : *it) questions.push_back(question_object(question));
    }
  }
  return {{"at_ms", clock.unix_ms()}, {"questions", std::move(questions)}};
}

void ai_threads_question_set(const std::string& key, std::optional<json> record) {
  auto& guarded = process_pending_questions();
  std::lock_guard lock(guarded.mutex);
  PendingQuestions& store = guarded.value;
  if (auto it = store.by_key.find(key); it != store.by_key.end()) {
    store.by_age.erase(it->second.first);
    store.by_key.erase(it);
  }
  if (!record) return;
  const std::uint64_t age = store.next++;
  store.by_key.emplace(key, std::pair{age, std::move(*record)});
  store.by_age.emplace(age, key);
  while (store.by_key.size() > kPendingQuestionsMax) {
    auto oldest = store.by_age.begin();
    store.by_key.erase(oldest->second);
    store.by_age.erase(oldest);
  }
}

json ai_threads_questions_pending() {
  auto& guarded = process_pending_questions();
  std::lock_guard lock(guarded.mutex);
  PendingQuestions& store = guarded.value;
  json all = json::object();
  for (const auto& [key, entry] : store.by_key) all[key] = entry.second;
  return all;
}

void ai_threads_question_on_hook(const base::Clock& clock, std::string_view hook_event, const json& payload) {
  const auto key = session_key(payload);
  if (!key) return;
  const bool question_tool = text_member(payload, "tool_name") == kQuestionTool;
  if (hook_event == "PreToolUse" && question_tool) {
    auto input = payload.find("tool_input");
    ai_threads_question_set(*key, ai_threads_question_from_tool_input(clock, input != payload.end() ? *input : json()));
  } else if ((hook_event == "PostToolUse" && question_tool) || hook_event == "Stop") {
    ai_threads_question_set(*key, std::nullopt);
  }
}

}  // namespace td::ai
