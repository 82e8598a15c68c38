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

// Records by key, with the order they were set in so that the oldest can go first.
struct Pending {
  std::mutex mutex;
  std::map<std::string, std::pair<std::uint64_t, json>> by_key;
  std::map<std::uint64_t, std::string> by_age;
  std::uint64_t next = 0;
};
Pending& pending() {
  static Pending p;
  return p;
}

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
  auto& store = pending();
  std::lock_guard lock(store.mutex);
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
  auto& store = pending();
  std::lock_guard lock(store.mutex);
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

void reset_pending_questions_for_tests() {
  auto& store = pending();
  std::lock_guard lock(store.mutex);
  store.by_key.clear();
  store.by_age.clear();
}

}  // namespace td::ai
