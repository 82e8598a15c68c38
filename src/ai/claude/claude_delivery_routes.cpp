#include "ai/claude/claude_delivery_routes.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "ai/claude/claude_inject.h"
#include "ai/claude/claude_panel.h"
#include "ai/claude/claude_route_body.h"
#include "base/json_read.h"
#include "base/tasks.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

constexpr std::string_view kInjectNote =
    "typed=true \u2192 char-by-char with \u00b150% human jitter (avg delay_ms); typed=false \u2192 instant paste. "
    "submit=true \u2192 presses Enter after; submit=false \u2192 leaves it in the compose box. Pass context_index "
    "(from /claude/contexts or /claude/tabs/activate) to type into a SPECIFIC tab deterministically "
    "(visibility-independent). Needs the Claude panel open + authed.";
constexpr std::string_view kOneTextboxRule =
    "Types like a human into EXACTLY ONE box (the foreground Claude tab). TD censuses every context first and returns "
    "ok:false with an 'ambiguous' error if 0 or >1 visible inputs are eligible, it will NOT fan the prompt into "
    "background tabs. On 'ambiguous', activate one tab (/claude/tabs/activate) and retry; never loop-retry blindly. "
    "Response.verification.one_textbox_invariant + boxes_with_prompt_after prove it held.";
constexpr std::string_view kInjectMessageNote =
    "Sets the Claude Code textarea value without submitting. Call /claude/submit after to send, or use /claude/send "
    "for inject+submit in one call.";
constexpr std::string_view kSendNote =
    "Injects text into the Claude Code input and submits it in one call. Combines /claude/inject-message + 300ms "
    "delay + /claude/submit.";
constexpr std::string_view kTypeAndSubmitNote =
    "Types text into Claude Code input char-by-char with `delay_ms` between each (default 50ms), then submits. Use "
    "for visible typing-animation effect on the welcome flow.";

json missing_message() { return json{{"error", "missing 'message' field"}}; }

// Each route is bound to the panel whose frames it types in; the send's pause runs on its clock.
boost::asio::awaitable<DispatchResult> post_inject(const ClaudePanel& panel, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const auto text = claude_text_or_message(*body);
  if (!text) co_return ok_json({{"ok", false}, {"error", "missing 'text' (or 'message')"}});
  const bool typed = base::json_flag_or(*body, "typed", true);
  const bool submit = base::json_flag_or(*body, "submit", false);
  const std::uint64_t delay = base::json_count_or(*body, "delay_ms", kClaudeTypingDelayMs);
  const auto context = claude_context_index(*body);
  json answer;
  if (context) {
    answer = answer_of(co_await claude_inject_ctx(panel.frames(), *text, typed, submit, delay, *context));
  } else {
    answer = answer_of(co_await claude_inject(panel.frames(), *text, typed, submit, delay));
  }
  co_return ok_json(control::with_hints(
      std::move(answer),
      json{{"note", kInjectNote},
           {"ONE_TEXTBOX_RULE", kOneTextboxRule},
           {"related", control::hint_paths({"/claude/contexts", "/claude/tabs/activate", "/claude/type-and-submit", "/claude/submit",
                              "/claude/new-conversation"})}}));
}

boost::asio::awaitable<DispatchResult> post_inject_message(const ClaudePanel& panel, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const auto message = base::json_nonempty_text(*body, "message");
  if (!message) co_return ok_json(missing_message());
  json answer = answer_of(co_await claude_inject_message(panel.frames(), *message));
  co_return ok_json(control::with_hints(
      std::move(answer),
      json{{"note", kInjectMessageNote}, {"related", control::hint_paths({"/claude/send", "/claude/submit", "/claude/focus"})}}));
}

boost::asio::awaitable<DispatchResult> post_send(const ClaudePanel& panel, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const auto message = base::json_nonempty_text(*body, "message");
  if (!message) co_return ok_json(missing_message());
  json inject = answer_of(co_await claude_inject_message(panel.frames(), *message));
  if (!inject.is_object() || inject.value("ok", json()) != json(true)) {
    co_return ok_json({{"error", "inject failed"}, {"inject", std::move(inject)}});
  }
  co_await panel.clock().sleep_for(ClaudeInjectTiming{}.send_pause);
  // The press goes to the frame the message was written into, not to whichever frame answers first.
  std::optional<std::int64_t> context;
  if (const json* index = control::readers::member(inject, "contextIndex"); index && index->is_number_integer()) {
    context = index->get<std::int64_t>();
  }
  json submit = answer_of(co_await claude_submit(panel.frames(), context));
  const json ok = submit.is_object() && submit.contains("ok") && submit["ok"].is_boolean() ? submit["ok"] : json(false);
  co_return ok_json({{"ok", ok},
                     {"message", *message},
                     {"inject", std::move(inject)},
                     {"submit", std::move(submit)},
                     {"_hints",
                      {{"note", kSendNote},
                       {"related", control::hint_paths({"/claude/inject-message", "/claude/submit", "/claude/open-with-message"})}}}});
}

boost::asio::awaitable<DispatchResult> post_type_and_submit(const ClaudePanel& panel, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  const auto message = base::json_nonempty_text(*body, "message");
  if (!message) co_return ok_json(missing_message());
  json answer =
      answer_of(co_await claude_type_and_submit(panel.frames(), *message, base::json_count_or(*body, "delay_ms", kClaudeTypingDelayMs)));
  co_return ok_json(control::with_hints(
      std::move(answer),
      json{{"note", kTypeAndSubmitNote},
           {"related", control::hint_paths({"/claude/send", "/claude/inject-message", "/claude/submit"})}}));
}

}  // namespace

void install_claude_delivery_routes(const ClaudePanel& panel) {
  using control::bind_route;
  control::install_route_handlers({
      {control::keys::kPostClaudeInject, bind_route(&post_inject, panel)},
      {control::keys::kPostClaudeInjectMessage, bind_route(&post_inject_message, panel)},
      {control::keys::kPostClaudeSend, bind_route(&post_send, panel)},
      {control::keys::kPostClaudeTypeAndSubmit, bind_route(&post_type_and_submit, panel)},
  });
}

}  // namespace td::ai
