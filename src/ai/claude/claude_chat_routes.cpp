#include "ai/claude/claude_chat_routes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/claude/claude_new_chat.h"
#include "ai/claude/claude_remote_control.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"

namespace td::ai {
namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

constexpr std::uint64_t kDefaultDelayMs = 50;

constexpr std::string_view kNewChatNote =
    "new-conversation \u2192 ~800ms for the compose box to mount \u2192 /claude/inject {text,typed,submit,delay_ms}. "
    "typed defaults true (human jitter), submit defaults true (presses Enter \u2192 spends a real turn).";
constexpr std::string_view kRemoteControlNote =
    "Ensures Claude Code Remote Control is ON (or OFF with {enable:false}) for a conversation. /remote-control is a "
    "TOGGLE, so this DETECTS current state first and only toggles when needed (re-calling won't turn an active "
    "session off). Returns rc_active and remote_control_url (open it in Claude's web app at claude.ai or in the "
    "Claude mobile app to continue this conversation there). Pass context_index (from GET /claude/conversations) to "
    "target a specific tab.";

// A switch is on unless the member is exactly the JSON boolean false.
bool switch_on(const json& body, const char* name) {
  const json* value = control::readers::member(body, name);
  return !(value && value->is_boolean() && !value->get<bool>());
}

std::optional<std::string> nonempty_string(const json* value) {
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

// `text` when the body has it (a bad `text` is not replaced by `message`), else `message`.
std::optional<std::string> text_or_message(const json& body) {
  if (const json* text = control::readers::member(body, "text")) return nonempty_string(text);
  return nonempty_string(control::readers::member(body, "message"));
}

// A non-negative JSON integer, else the default.
std::uint64_t count_field(const json& body, const char* name, std::uint64_t fallback) {
  const json* value = control::readers::member(body, name);
  if (!value) return fallback;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return std::uint64_t(value->get<std::int64_t>());
  return fallback;
}

// `context_index`, or `contextIndex` only when `context_index` is absent.
std::optional<std::int64_t> context_index(const json& body) {
  const json* value = control::readers::member(body, "context_index");
  if (!value) value = control::readers::member(body, "contextIndex");
  if (!value || !value->is_number_integer()) return std::nullopt;
  return control::readers::whole_number(value);
}

boost::asio::awaitable<DispatchResult> post_new_chat_and_send(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  auto text = text_or_message(*body);
  if (!text) co_return ok_json({{"ok", false}, {"error", "missing 'text' (or 'message')"}});
  json answer = co_await claude_new_chat_and_send(std::move(*text), switch_on(*body, "typed"),
                                                  switch_on(*body, "submit"),
                                                  count_field(*body, "delay_ms", kDefaultDelayMs));
  co_return ok_json(control::with_hints(std::move(answer), kNewChatNote,
                               {"/claude/new-conversation", "/claude/inject", "/claude/ensure-open"}));
}

boost::asio::awaitable<DispatchResult> post_remote_control(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  std::optional<std::string> name;
  if (const json* value = control::readers::member(*body, "name"); value && value->is_string()) {
    name = value->get<std::string>();
  }
  json answer = co_await claude_remote_control(std::move(name), context_index(*body), switch_on(*body, "enable"));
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
