#include "ai/claude/claude_open_highlight.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "ai/claude/scripts.h"
#include "base/tasks.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "webview/eval/vscode_contexts.h"

namespace td::ai {

namespace {

using control::DispatchResult;
using control::ok_json;
using control::RouteCall;
using nlohmann::json;

constexpr std::string_view kNoButton = "Could not find the 'Claude Code: Open' button in VS Code";

// The context of the frame whose answer is exactly `word`.
boost::asio::awaitable<std::optional<std::uint64_t>> find_answering(std::string_view script, std::string word) {
  webview::AcceptTest accept = [word = std::move(word)](const std::string& answer) { return answer == word; };
  const auto found = co_await webview::find_in_vscode_contexts({}, std::string(script), std::move(accept));
  co_return found ? std::optional<std::uint64_t>(found->context) : std::nullopt;
}

// A non-negative JSON integer; anything else gives the default.
std::uint64_t duration_of(const json& body) {
  if (!body.is_object()) return kDefaultHighlightSecs;
  const auto found = body.find("duration_secs");
  if (found == body.end()) return kDefaultHighlightSecs;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return std::uint64_t(found->get<std::int64_t>());
  return kDefaultHighlightSecs;
}

boost::asio::awaitable<DispatchResult> post_highlight(RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  json answer = co_await claude_highlight_open_button(duration_of(*body));
  answer["_hints"] = json{
      {"note",
       "Highlights the 'Claude Code - Open' button with a teal glow + 'Open new Claude chats here' callout. "
       "Auto-clears after duration; call /claude/clear-open-highlight to remove it explicitly (welcome does this "
       "before typing)."},
      {"related", {"/claude/clear-open-highlight", "/claude/open", "/claude/start-auth"}}};
  co_return ok_json(answer);
}

boost::asio::awaitable<DispatchResult> post_clear(RouteCall&) {
  const bool cleared = co_await claude_clear_open_highlight();
  co_return ok_json({{"ok", true},
                     {"cleared", cleared},
                     {"_hints",
                      {{"note", "Removes the Claude Open-button glow + callout bubble. cleared:false means there was "
                                "nothing to remove (already gone)."}}}});
}

}  // namespace

std::string_view open_highlight_script() { return open_highlight_script_source(); }
std::string_view open_highlight_clear_script() { return open_highlight_clear_script_source(); }

boost::asio::awaitable<json> claude_highlight_open_button(std::uint64_t duration_secs) {
  const auto context = co_await find_answering(open_highlight_script(), "HIGHLIGHTED");
  if (!context) co_return json{{"ok", false}, {"found", false}, {"error", kNoButton}};
  base::spawn_task("claude open-button cleanup", [duration_secs]() -> boost::asio::awaitable<void> {
    // Seconds past what a timer can hold mean "until cleared by hand".
    constexpr std::uint64_t kLongest = std::uint64_t(std::numeric_limits<std::int32_t>::max());
    co_await base::sleep_for(std::chrono::seconds(std::min(duration_secs, kLongest)));
    (void)co_await claude_clear_open_highlight();
  });
  co_return json{{"ok", true}, {"found", true}, {"cleanup_after_secs", duration_secs}, {"contextIndex", *context}};
}

boost::asio::awaitable<bool> claude_clear_open_highlight() {
  co_return (co_await find_answering(open_highlight_clear_script(), "CLEANED")).has_value();
}

void install_claude_highlight_routes() {
  control::install_route_handlers({
      {control::keys::kPostClaudeHighlightOpenButton, &post_highlight},
      {control::keys::kPostClaudeClearOpenHighlight, &post_clear},
  });
}

}  // namespace td::ai
