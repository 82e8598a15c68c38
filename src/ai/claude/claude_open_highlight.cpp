#include "ai/claude/claude_open_highlight.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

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
boost::asio::awaitable<std::optional<std::uint64_t>> find_answering(const webview::FrameBus& frames,
                                                                    std::string_view script, std::string word) {
  webview::AcceptTest accept = [word = std::move(word)](const std::string& answer) { return answer == word; };
  const auto found = co_await webview::find_in_vscode_contexts(frames, {}, std::string(script), std::move(accept));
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

boost::asio::awaitable<DispatchResult> post_highlight(ClaudeOpenHighlight& highlight, RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  json answer = answer_of(co_await highlight.show(duration_of(*body)));
  answer["_hints"] = json{
      {"note",
       "Highlights the 'Claude Code - Open' button with a teal glow + 'Open new Claude chats here' callout. "
       "Auto-clears after duration; call /claude/clear-open-highlight to remove it explicitly (welcome does this "
       "before typing)."},
      {"related", {"/claude/clear-open-highlight", "/claude/open", "/claude/start-auth"}}};
  co_return ok_json(answer);
}

boost::asio::awaitable<DispatchResult> post_clear(ClaudeOpenHighlight& highlight, RouteCall&) {
  const bool cleared = co_await highlight.clear();
  co_return ok_json({{"ok", true},
                     {"cleared", cleared},
                     {"_hints",
                      {{"note", "Removes the Claude Open-button glow + callout bubble. cleared:false means there was "
                                "nothing to remove (already gone)."}}}});
}

}  // namespace

// The clean-up of the highlights now on screen. A later highlight ends it, and so does a clear on
// request that leaves nothing up, so that an earlier highlight's clean-up never takes down one put up
// after it (a clear, then a new highlight within the first one's time). The one clean-up left takes
// down every callout still up: each clear removes one, and a callout whose own clean-up was ended
// would otherwise stay over the editor for good.
struct ClaudeOpenHighlight::Pending {
  struct Cleanup {
    std::uint64_t generation = 0;
    std::optional<base::Answer<void>> end;
    std::uint64_t shown = 0;  // highlights put up and not yet cleared
  };
  std::mutex mutex;
  Cleanup value;
};

namespace {

using Pending = ClaudeOpenHighlight::Pending;

// Ends the pending clean-up, if any; the generation of the highlight that comes next. A highlight
// put up counts one more callout on screen.
std::uint64_t end_pending_cleanup(Pending& pending, bool highlighted) {
  std::optional<base::Answer<void>> end;
  std::uint64_t generation = 0;
  {
    const std::lock_guard lock(pending.mutex);
    generation = ++pending.value.generation;
    if (highlighted) ++pending.value.shown;
    end = std::exchange(pending.value.end, std::nullopt);
  }
  if (end) (*end)();
  return generation;
}

// The callouts the clean-up that fires now takes down: every one counted so far.
std::uint64_t take_shown(Pending& pending) {
  const std::lock_guard lock(pending.mutex);
  return std::exchange(pending.value.shown, 0);
}

// After a clear on request: one callout fewer, none when the page held nothing. True when some
// callout is still counted, whose clean-up then stays pending.
bool cleared_one(Pending& pending, bool removed) {
  const std::lock_guard lock(pending.mutex);
  pending.value.shown = removed && pending.value.shown > 0 ? pending.value.shown - 1 : 0;
  return pending.value.shown > 0;
}

// Waits for the clean-up's time unless the highlight of `generation` is replaced or cleared first.
boost::asio::awaitable<bool> cleanup_time_came(base::Clock& clock, std::shared_ptr<Pending> shared,
                                               std::uint64_t generation, std::chrono::seconds after) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ended = base::await_answer<void>([generation, shared](const base::Answer<void>& end) {
    Pending& pending = *shared;
    const std::lock_guard lock(pending.mutex);
    if (pending.value.generation != generation) {
      end();  // replaced or cleared before this wait began
      return;
    }
    pending.value.end = end;
  });
  const auto first = co_await (std::move(ended) || clock.sleep_for(after));
  co_return first.index() == 1;
}

boost::asio::awaitable<bool> clear_in_frames(const webview::FrameBus& frames) {
  co_return (co_await find_answering(frames, open_highlight_clear_script(), "CLEANED")).has_value();
}

}  // namespace

std::string_view open_highlight_script() { return open_highlight_script_source(); }
std::string_view open_highlight_clear_script() { return open_highlight_clear_script_source(); }

ClaudeOpenHighlight::ClaudeOpenHighlight(Boundaries boundaries)
    : boundaries_(boundaries), pending_(std::make_shared<Pending>()) {}

boost::asio::awaitable<std::expected<json, Refusal>> ClaudeOpenHighlight::show(std::uint64_t duration_secs) {
  const auto context = co_await find_answering(boundaries_.frames, open_highlight_script(), "HIGHLIGHTED");
  if (!context) {
    co_return std::unexpected(
        Refusal{RefusalCode::no_open_button, std::string(kNoButton), nullptr, {{"found", false}}});
  }
  const std::uint64_t generation = end_pending_cleanup(*pending_, true);
  base::Clock& clock = boundaries_.clock;
  // The task may outlive this owner, so it keeps a bus of its own.
  base::spawn_task("claude open-button cleanup", [&clock, frames = boundaries_.frames, shared = pending_, duration_secs,
                                                  generation]() -> boost::asio::awaitable<void> {
    // Seconds past what a timer can hold mean "until cleared by hand".
    constexpr std::uint64_t kLongest = std::uint64_t(std::numeric_limits<std::int32_t>::max());
    if (!co_await cleanup_time_came(clock, shared, generation,
                                    std::chrono::seconds(std::min(duration_secs, kLongest)))) {
      co_return;
    }
    for (std::uint64_t left = take_shown(*shared); left > 0; --left) {
      if (!co_await clear_in_frames(frames)) break;
    }
  });
  co_return json{{"ok", true}, {"found", true}, {"cleanup_after_secs", duration_secs}, {"contextIndex", *context}};
}

boost::asio::awaitable<bool> ClaudeOpenHighlight::clear() {
  const bool removed = co_await clear_in_frames(boundaries_.frames);
  if (!cleared_one(*pending_, removed)) (void)end_pending_cleanup(*pending_, false);
  co_return removed;
}

void install_claude_highlight_routes(ClaudeOpenHighlight& highlight) {
  control::install_route_handlers({
      {control::keys::kPostClaudeHighlightOpenButton, control::bind_route(&post_highlight, highlight)},
      {control::keys::kPostClaudeClearOpenHighlight, control::bind_route(&post_clear, highlight)},
  });
}

}  // namespace td::ai
