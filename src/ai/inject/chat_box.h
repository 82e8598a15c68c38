#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/pages/chat_contexts.h"
#include "core/ai/composer_location.h"
#include "webview/eval/cdp_gate.h"
#include "webview/eval/frame_eval.h"

// Typing a prompt through one thread's chat web view: the page scripts that type, insert, check
// delivery and resend, and the evaluation that takes the one web view's answer out of all frames.
// Every text goes into a script as a JSON string literal, so quotes, backslashes and line breaks
// in a prompt reach the page as they were sent and cannot change the script.

namespace td::ai {

enum class TypingPhase { type, verify };

// The typing script: in phase `type` it types the prompt (a TEXTAREA or INPUT; a rich editor asks
// for trusted input), in phase `verify` it only reads back; both refuse a box holding other text,
// then send (the send button, else Enter) when `submit` is set. Answers carry `td_act` true.
std::string chat_box_type_js(const ComposerLocation& at, std::string_view prompt, bool submit, TypingPhase phase);
// The trusted-insert script: the prompt as editing input replacing the box's contents.
std::string linux_insert_text_js(std::string_view webview_id, std::string_view composer, std::string_view prompt);
// The delivery check: whether the needle shows in the conversation and still in the box; with
// `resend` it presses send once more while the needle is in the box. Answers carry `td_verify` true.
std::string chat_box_verify_js(const ComposerLocation& at, std::string_view needle, bool resend);

// A text inside a page script: its JSON string literal, every non-ASCII character escaped (so a
// line or paragraph separator cannot end the literal on any engine); invalid UTF-8 is replaced.
std::string js_text_literal(std::string_view text);

// The answer text when it parses as a JSON object whose `marker` is the boolean true.
std::optional<nlohmann::json> marked_answer(std::string_view text, std::string_view marker);
// The first of the parsed answers whose `marker` is the boolean true.
std::optional<nlohmann::json> first_marked(const std::vector<nlohmann::json>& answers, std::string_view marker);

// One page script in the chat web view `webview_id`: in the web view's recorded frame first, and in
// every frame when no collection has seen it yet or its frame answered without the marker (a
// frame that gave no answer at all ends it with nothing); the first answer whose `marker` is the
// boolean true, nothing when none has it. The evaluation takes the page-access gate itself and runs
// over `bus`, the frames going to and learned in `routes`; both must outlive it.
boost::asio::awaitable<std::optional<nlohmann::json>> ai_threads_eval_targeted(const webview::FrameBus& bus,
                                                                               CtxRoutes& routes,
                                                                               webview::GateContext gate,
                                                                               std::string webview_id,
                                                                               std::string script,
                                                                               std::string marker);

}  // namespace td::ai
