#include "ai/claude/claude_new_chat.h"

#include <fmt/format.h>

#include "ai/claude/claude_conversations.h"
#include "ai/claude/claude_inject.h"
#include "ai/claude/claude_panel.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/json_read.h"

namespace td::ai {
namespace {

using nlohmann::json;

json step_record(std::string_view step, bool ok, std::string detail, std::string_view via) {
  return json{{"step", step}, {"ok", ok}, {"detail", std::move(detail)}, {"via", via}};
}

json answer(bool ok, json error, std::string text, bool typed, bool submit, json steps) {
  return json{{"ok", ok},         {"error", std::move(error)}, {"text", std::move(text)},
              {"typed", typed},   {"submit", submit},          {"steps", std::move(steps)}};
}

}  // namespace

std::optional<std::int64_t> newest_context(const std::set<std::int64_t>& before, const ComposeContexts& listed) {
  std::optional<std::int64_t> newest;
  for (const auto& [context, compose] : listed) {
    if (before.contains(context)) continue;
    if (!newest || context >= *newest) newest = context;
  }
  return newest;
}

boost::asio::awaitable<json> claude_new_chat_and_send(const webview::FrameBus& frames, const ExtensionClient& extension,
                                                      std::string text, bool typed, bool submit,
                                                      std::uint64_t delay_ms, NewChatTiming timing,
                                                      base::Clock& clock) {
  std::set<std::int64_t> before;
  for (const auto& [context, compose] : co_await claude_conversation_contexts(frames)) before.insert(context);

  const auto opened = co_await claude_new_conversation(extension);
  const bool opened_ok = opened.has_value();
  const std::optional<std::string> open_error =
      opened ? std::nullopt : std::optional<std::string>(opened.error().error);
  json steps_made = json::array();
  steps_made.push_back(step_record("open new Claude conversation", opened_ok,
                                   open_error.value_or("started a fresh conversation"),
                                   "claude-vscode.newConversation (8821)"));
  if (!opened_ok) {
    const std::string why = open_error.value_or("the editor did not open a new conversation");
    co_return answer(false, fmt::format("No new conversation opened, so nothing was typed: {}", why), std::move(text),
                     typed, submit, std::move(steps_made));
  }

  // The new conversation's page mounts a little after the command returns.
  std::optional<std::int64_t> fresh;
  for (int poll = 0; poll < timing.polls && !fresh; ++poll) {
    co_await clock.sleep_for(timing.poll_every);
    fresh = newest_context(before, co_await claude_conversation_contexts(frames));
  }

  json injected;
  if (fresh) {
    injected = answer_of(co_await claude_inject_ctx(frames, text, typed, submit, delay_ms, *fresh));
  } else {
    base::log("[claude] new-chat-and-send: no new conversation page appeared, the one-textbox injector decides");
    injected = answer_of(co_await claude_inject(frames, text, typed, submit, delay_ms));
  }
  const bool typed_ok = base::json_true(injected, "ok");
  const std::string mode = base::json_text(injected, "mode").value_or("?");
  steps_made.push_back(step_record(fmt::format("type{} the message", submit ? " + send" : ""), typed_ok,
                                   fmt::format("mode={} submitted={}", mode, base::json_true(injected, "submitted")),
                                   "claude_inject"));
  json error = nullptr;
  if (!typed_ok) {
    error = base::json_text(injected, "error")
                .value_or(fmt::format("the new conversation opened but typing the message did not finish (mode={})",
                                      mode));
  }
  co_return answer(typed_ok, std::move(error), std::move(text), typed, submit, std::move(steps_made));
}

}  // namespace td::ai
