#include "ai/claude/claude_chat_routes.h"

#include <expected>
#include <string>
#include <utility>

#include "ai/claude/claude_new_chat.h"
#include "ai/claude/claude_remote_control.h"
#include "ai/claude/claude_route_body.h"
#include "base/json_read.h"
#include "control/answers.h"
#include "control/dispatcher.h"

namespace td::ai {
namespace {

using nlohmann::json;

const ClaudeRouteHints kNewChatHints{
    "new-conversation \u2192 ~800ms for the compose box to mount \u2192 /claude/inject {text,typed,submit,delay_ms}. "
    "typed defaults true (human jitter), submit defaults true (presses Enter \u2192 spends a real turn).",
    {"/claude/new-conversation", "/claude/inject", "/claude/ensure-open"}};

const ClaudeRouteHints kRemoteControlHints{
    "Ensures Claude Code Remote Control is ON (or OFF with {enable:false}) for a conversation. /remote-control is a "
    "TOGGLE, so this DETECTS current state first and only toggles when needed (re-calling won't turn an active "
    "session off). Returns rc_active and remote_control_url (open it in Claude's web app at claude.ai or in the "
    "Claude mobile app to continue this conversation there). Pass context_index (from GET /claude/conversations) to "
    "target a specific tab.",
    {"/claude/conversations", "/claude/inject", "/claude/new-conversation"}};

// The routes are bound to the chats made in entry/.
boost::asio::awaitable<std::expected<json, json>> new_chat_and_send(ClaudeChats& chats, const json& body) {
  auto text = claude_text_or_message(body);
  if (!text) co_return std::unexpected(json{{"ok", false}, {"error", "missing 'text' (or 'message')"}});
  co_return co_await claude_new_chat_and_send(chats.frames(), chats.extension(), std::move(*text), base::json_flag_or(body, "typed", true),
                                              base::json_flag_or(body, "submit", true),
                                              base::json_count_or(body, "delay_ms", kClaudeTypingDelayMs),
                                              chats.options().new_chat, chats.clock());
}

boost::asio::awaitable<std::expected<json, json>> remote_control(ClaudeChats& chats, const json& body) {
  co_return co_await claude_remote_control(chats.frames(), base::json_text(body, "name"), claude_context_index(body),
                                           base::json_flag_or(body, "enable", true), chats.options().remote_control,
                                           chats.clock());
}

}  // namespace

void install_claude_chat_routes(ClaudeChats& chats) {
  control::install_route_handlers({
      {control::keys::kPostClaudeNewChatAndSend,
       control::bind_route(&claude_hinted_owner_body_route<ClaudeChats, &new_chat_and_send, kNewChatHints>, chats)},
      {control::keys::kPostClaudeRemoteControl,
       control::bind_route(&claude_hinted_owner_body_route<ClaudeChats, &remote_control, kRemoteControlHints>, chats)},
  });
}

}  // namespace td::ai
