#include "ai/claude/claude_chat_routes.h"

#include <string>
#include <string_view>

#include "ai/claude/claude_new_chat.h"
#include "ai/claude/claude_remote_control.h"
#include "ai/claude/claude_route_body.h"
#include "base/json_read.h"
#include "control/answers.h"
#include "control/dispatcher.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

constexpr std::string_view kNewChatNote =
    "new-conversation \u2192 ~800ms for the compose box to mount \u2192 /claude/inject {text,typed,submit,delay_ms}. "
    "typed defaults true (human jitter), submit defaults true (presses Enter \u2192 spends a real turn).";
constexpr std::string_view kRemoteControlNote =
    "Ensures Claude Code Remote Control is ON (or OFF with {enable:false}) for a conversation. /remote-control is a "
    "TOGGLE, so this DETECTS current state first and only toggles when needed (re-calling won't turn an active "
    "session off). Returns rc_active and remote_control_url (open it in Claude's web app at claude.ai or in the "
    "Claude mobile app to continue this conversation there). Pass context_index (from GET /claude/conversations) to "
    "target a specific tab.";

boost::asio::awaitable<DispatchResult> post_new_chat_and_send(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  auto text = claude_text_or_message(*body);
  if (!text) co_return ok_json({{"ok", false}, {"error", "missing 'text' (or 'message')"}});
  json answer = co_await claude_new_chat_and_send(std::move(*text), base::json_flag_or(*body, "typed", true),
                                                  base::json_flag_or(*body, "submit", true),
                                                  base::json_count_or(*body, "delay_ms", kClaudeTypingDelayMs));
  co_return ok_json(control::with_hints(std::move(answer), kNewChatNote,
                               {"/claude/new-conversation", "/claude/inject", "/claude/ensure-open"}));
}

boost::asio::awaitable<DispatchResult> post_remote_control(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  json answer = co_await claude_remote_control(base::json_text(*body, "name"), claude_context_index(*body),
                                               base::json_flag_or(*body, "enable", true));
  co_return ok_json(control::with_hints(std::move(answer), kRemoteControlNote,
                               {"/claude/conversations", "/claude/inject", "/claude/new-conversation"}));
}

}  // namespace

void install_claude_chat_routes() {
  control::install_route_handlers({
      {control::keys::kPostClaudeNewChatAndSend, &post_new_chat_and_send},
      {control::keys::kPostClaudeRemoteControl, &post_remote_control},
  });
}

}  // namespace td::ai
