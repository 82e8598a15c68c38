#include "ai/demo/demo_chat_actions.h"

#include <fmt/format.h>

#include "ai/claude/claude_inject.h"
#include "ai/claude/claude_new_chat.h"
#include "ai/claude/claude_panel.h"
#include "ai/claude/claude_remote_control.h"
#include "ai/demo/demo_calls.h"
#include "ai/demo/demo_driver.h"
#include "ai/demo/scripts.h"
#include "base/tasks.h"
#include "base/text.h"
#include "webview/eval/context_eval.h"
#include "core/workspace/exec/vscode_commands.h"
#include "base/json_read.h"

namespace td::ai::demo {

namespace {

using nlohmann::json;

constexpr std::string_view kDefaultMessage = "who am i and what can i do here?";
constexpr std::uint64_t kTypingDelayMs = 50;
constexpr std::string_view kSendProbe = R"(document.querySelector("button[type='submit'][data-permission-mode]"))";
constexpr std::string_view kInputProbe = R"(document.querySelector("[aria-label='Message input']"))";

// "true" only for the JSON value true.
std::string_view printed(const json& object, const char* name) { return base::json_true(object, name) ? "true" : "false"; }

// A signed whole number; -1 when absent, not an integer or beyond the signed 64-bit range.
std::int64_t tier_of(const json& element) { return base::json_signed(element, "tier").value_or(-1); }

struct Evaluated {
  json value;
  std::string detail;
};

boost::asio::awaitable<Evaluated> evaluate(const DemoRun& run, std::optional<std::string_view> probe,
                                           std::string script) {
  std::optional<std::string> find;
  if (probe) find = std::string(*probe);
  auto outcome =
      co_await webview::demo_eval(run.driver->panel().frames(), run.ports, "claude", std::move(find), std::move(script));
  if (!outcome) co_return Evaluated{nullptr, outcome.error()};
  co_return Evaluated{std::move(outcome->value), std::move(outcome->frame)};
}

boost::asio::awaitable<void> type_prompt(DemoRun& run, bool submit) {
  const json answer =
      answer_of(co_await claude_inject(run.driver->panel().frames(), run.text, true, submit, kTypingDelayMs));
  const bool ok = base::json_true(answer, "ok");
  if (!ok) run.fail();
  const std::string mode = base::json_text_or(answer, "mode", "?");
  if (submit) {
    run.add(api_step("type prompt + send (random-typed, auto-submit)", "claude", std::nullopt,
                     "POST /claude/inject {typed:true,submit:true}", ok,
                     fmt::format("mode={} submitted={}", mode, printed(answer, "submitted")), "claude_inject"));
  } else {
    run.add(api_step("type prompt into chat (random-typed, no submit)", "claude", std::nullopt,
                     "POST /claude/inject {typed:true,submit:false}", ok, fmt::format("mode={} ", mode),
                     "claude_inject"));
  }
}

// The send button first; when it was not clicked or the box did not empty, Enter in the box.
boost::asio::awaitable<void> submit_prompt(DemoRun& run) {
  const std::string click = demo_send_click_js();
  const Evaluated clicked_eval = co_await evaluate(run, kSendProbe, click);
  const bool clicked = clicked_eval.value == json("clicked");
  run.add(api_step("click submit button", "claude", kSendProbe, click, clicked,
                   fmt::format("{} ({})", debug_value(clicked_eval.value), clicked_eval.detail), "primary"));

  const std::string empty = demo_input_empty_js();
  const Evaluated emptied_eval = co_await evaluate(run, kInputProbe, empty);
  if (clicked && emptied_eval.value == json(true)) {
    run.add(api_step("verify sent (input cleared)", "claude", kInputProbe, empty, true, "sent", "primary"));
    co_return;
  }
  const std::string enter = demo_enter_key_js();
  const Evaluated pressed = co_await evaluate(run, kInputProbe, enter);
  const Evaluated after = co_await evaluate(run, kInputProbe, empty);
  const bool emptied = after.value == json(true);
  if (!emptied) run.fail();
  run.add(api_step("fallback: Enter key", "claude", kInputProbe, enter, emptied, debug_value(pressed.value),
                   "keyboard-enter"));
}

boost::asio::awaitable<void> new_chat(DemoRun& run) {
  const auto answer = co_await claude_new_conversation(run.driver->panel().extension());
  const bool ok = answer.has_value();
  if (!ok) run.fail();
  run.add(api_step("open a new Claude chat", "claude", std::nullopt,
                   "POST /claude/new-conversation (claude-vscode.newConversation)", ok,
                   ok ? std::string("started a fresh conversation") : answer.error().error, "8821"));
}

boost::asio::awaitable<void> new_chat_send(DemoRun& run, bool typed, std::uint64_t delay_ms) {
  std::string message = run.text;
  if (base::trim_white_space(message).empty()) message = std::string(kDefaultMessage);
  const ClaudeChats& chats = run.driver->chats();
  const json answer =
      co_await claude_new_chat_and_send(chats.frames(), chats.extension(), std::move(message), typed, true, delay_ms,
                                        chats.options().new_chat, chats.clock());
  if (!base::json_true(answer, "ok")) run.fail();
  if (const json* made = base::json_member(answer, "steps"); made && made->is_array()) {
    for (const auto& step : *made) run.add(step);
  }
}

boost::asio::awaitable<void> remote_control(DemoRun& run) {
  const ClaudeChats& chats = run.driver->chats();
  const json answer = co_await claude_remote_control(chats.frames(), std::nullopt, std::nullopt, true,
                                                     chats.options().remote_control, chats.clock());
  const bool ok = base::json_true(answer, "ok");
  if (!ok) run.fail();
  run.add(api_step("turn on Remote Control (/remote-control)", "claude", std::nullopt,
                   "POST /claude/remote-control \u2192 /claude/inject {text:'/remote-control',submit:true}", ok,
                   fmt::format("submitted={}", printed(answer, "submitted")), "slash-command"));
}

boost::asio::awaitable<void> ensure_claude_open(DemoRun& run) {
  const auto answer = co_await claude_ensure_open(run.driver->panel());
  const bool opened = answer.has_value();
  if (!opened) run.fail();
  const std::string via = opened ? base::json_text_or(*answer, "opened_via", "-") : std::string("-");
  const std::string ready = opened ? base::json_text_or(*answer, "ready", "-") : std::string("-");
  // The tiers tried, whether the ladder proved the panel open or not.
  const json& record = opened ? *answer : answer.error().members;
  if (const json* tiers = base::json_member(record, "steps"); tiers && tiers->is_array()) {
    for (const auto& element : *tiers) {
      const json* hit = base::json_member(element, "hit");
      json step = direct_step(fmt::format("tier {}: {}", tier_of(element), base::json_text_or(element, "action", "")),
                              "POST /claude/ensure-open", !(hit && *hit == json(false)));
      step["params"] = json{{"target", "workbench/claude"}, {"find", "(see claude_ensure_open)"}, {"js", "(tiered)"}};
      step["detail"] = "";
      step["via"] = "shared";
      run.add(std::move(step));
    }
  }
  run.add(api_step("ensure Claude open", "claude", std::nullopt, "claude_ensure_open()", opened,
                   fmt::format("opened_via={} ready={}", via, ready), "shared /claude/ensure-open"));
  if (!opened || via == "already-open") co_return;
  // The merge's outcome is not looked at: the panel is open either way.
  auto join = [send = run.driver->panel().extension().command] {
    return send("workbench.action.joinAllGroups", std::nullopt, false);
  };
  (void)co_await base::post_blocking("demo-command", std::move(join));
  run.add(api_step("finalize layout (joinAllGroups \u2192 full-width Claude)", "claude", std::nullopt,
                   "vscode_command(workbench.action.joinAllGroups)", true, "merged the side-by-side split", "8821"));
}

}  // namespace

std::string demo_send_click_js() { return std::string(demo_send_click_script_source()); }
std::string demo_input_empty_js() { return std::string(demo_input_empty_script_source()); }
std::string demo_enter_key_js() { return std::string(demo_enter_key_script_source()); }

std::string debug_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "Null";
    case json::value_t::boolean: return fmt::format("Bool({})", value.dump());
    case json::value_t::string: return fmt::format("String({})", value.dump());
    case json::value_t::array: return fmt::format("Array({})", value.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::object:
      return fmt::format("Object({})", value.dump(-1, ' ', false, json::error_handler_t::replace));
    default: return fmt::format("Number({})", value.dump());
  }
}

boost::asio::awaitable<bool> run_chat_action(DemoRun& run) {
  const std::string& action = run.action;
  if (action == "type") {
    co_await type_prompt(run, false);
  } else if (action == "type-send") {
    co_await type_prompt(run, true);
  } else if (action == "submit") {
    co_await submit_prompt(run);
  } else if (action == "new-chat") {
    co_await new_chat(run);
  } else if (action == "new-chat-send") {
    co_await new_chat_send(run, true, kTypingDelayMs);
  } else if (action == "new-chat-send-instant") {
    co_await new_chat_send(run, false, 0);
  } else if (action == "remote-control") {
    co_await remote_control(run);
  } else if (action == "ensure-claude-open") {
    co_await ensure_claude_open(run);
  } else {
    co_return false;
  }
  co_return true;
}

}  // namespace td::ai::demo
