#include "ai/inject/chat_box.h"

#include "ai/pages/chat_contexts.h"
#include "ai/pages/census_script.h"
#include "ai/inject/scripts.h"

namespace td::ai {

namespace {

using nlohmann::json;

const char* bool_literal(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string js_text_literal(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string chat_box_type_js(const ComposerLocation& at, std::string_view prompt, bool submit, TypingPhase phase) {
  return script_body_call(chat_box_type_script_source(),
              {js_text_literal(at.webview_id), js_text_literal(at.composer), js_text_literal(prompt),
               bool_literal(submit), js_text_literal(at.submit), phase == TypingPhase::type ? "'type'" : "'verify'"});
}

std::string linux_insert_text_js(std::string_view webview_id, std::string_view composer, std::string_view prompt) {
  return script_body_call(chat_box_insert_script_source(),
              {js_text_literal(webview_id), js_text_literal(composer), js_text_literal(prompt)});
}

std::string chat_box_verify_js(const ComposerLocation& at, std::string_view needle, bool resend) {
  return script_body_call(chat_box_verify_script_source(), {js_text_literal(at.webview_id), js_text_literal(needle),
                                                js_text_literal(at.composer), js_text_literal(at.submit),
                                                bool_literal(resend)});
}

std::optional<json> marked_answer(std::string_view text, std::string_view marker) {
  if (text.empty()) return std::nullopt;
  json value = json::parse(text, nullptr, false);
  return first_marked({std::move(value)}, marker);
}

std::optional<json> first_marked(const std::vector<json>& answers, std::string_view marker) {
  for (const json& value : answers) {
    if (!value.is_object()) continue;
    const auto it = value.find(marker);
    // Only the boolean true: "true" or 1 do not count.
    if (it != value.end() && it->is_boolean() && it->get<bool>()) return value;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<json>> ai_threads_eval_targeted(const webview::FrameBus& bus,
                                                                     CtxRoutes& routes, webview::GateContext gate, std::string webview_id,
                                                                     std::string script, std::string marker) {
  // The web view's own frame first, where a collection has recorded it; a web view never seen yet
  // is looked for in every frame (the script itself acts in the frame of its id alone).
  if (ai_threads_webview_frame_known(routes, webview_id)) {
    const std::optional<std::string> answer = co_await ai_threads_eval_in_webview(bus, routes, gate, webview_id, script);
    // Guards against typing twice: a frame that gave no answer may still have typed the prompt,
    // so only a frame that answered without the marker sends the script on to every frame.
    if (!answer) co_return std::nullopt;
    if (std::optional<json> marked = marked_answer(*answer, marker)) co_return marked;
  }
  const std::vector<json> answers = co_await ai_threads_collect_contexts(bus, routes, gate, std::move(script));
  co_return first_marked(answers, marker);
}

}  // namespace td::ai
