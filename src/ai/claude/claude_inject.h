#pragma once

// Putting a prompt into a Claude Code compose box of the editor. `claude_inject` types into exactly
// one box, the foreground conversation's: it counts the visible boxes of every frame first and
// refuses when the target is not clear, then audits every box afterwards so the caller can prove
// the prompt landed once. `claude_inject_ctx` types into one named frame. `claude_inject_message`
// and `claude_type_and_submit` look for a frame with a box (a read-only search) and write only in
// the one frame the search accepted.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/ai/refusal.h"
#include "webview/eval/context_eval.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// A page script whose body is a function expression, called with `args` (script text), with the
// compose-box finder and its helpers (claude_find_input.js) defined in front of it.
std::string claude_with_finder(std::string_view function, std::string_view args);

// The page scripts.
std::string claude_inject_census_js();
std::string claude_webview_identity_js();
// The typing script; `prompt_literal` is the prompt as a JSON string literal, put in unchanged.
std::string claude_inject_build_js(std::string_view prompt_literal, bool typed, bool submit, std::uint64_t delay_ms);
// Read-only: {"ok":true} in a frame with a compose box, else {"ok":false,"error":"no_input"}.
std::string claude_message_find_js();
std::string claude_message_write_js(std::string_view message);
std::string claude_type_submit_js(std::string_view text, std::uint64_t delay_ms);

nlohmann::json one_textbox_hints();
// Seconds allowed for a typing pass of `chars` characters.
std::uint64_t inject_wait_secs(std::uint64_t chars, bool typed, std::uint64_t delay_ms);
// The audit's needle: the words joined by one blank, the first 40 characters.
std::string claude_inject_needle(std::string_view text);

// The frames' census answers tallied: one entry per visible box, and the frames with focus.
struct InjectTally {
  std::vector<std::int64_t> visible;  // a frame with three visible boxes is listed three times
  std::vector<std::int64_t> focused;
  std::size_t distinct() const;
};
InjectTally tally_census(const std::vector<webview::CollectedAnswer>& answers);

// The chosen frame and the rule that chose it, or the refusal to answer.
struct InjectChoice {
  std::int64_t context = 0;
  std::string resolved_via;
};
// `active` is asked only when no frame reports focus.
using ActiveTabAsk = std::function<boost::asio::awaitable<std::optional<std::int64_t>>()>;
boost::asio::awaitable<std::expected<InjectChoice, Refusal>> choose_inject_context(const InjectTally& tally,
                                                                                  ActiveTabAsk active);

// The send's pause; tests shorten it.
struct ClaudeInjectTiming {
  std::chrono::milliseconds send_pause{300};
};

// The context of the conversation the active editor tab shows: the frame whose address names the
// web view in front of the focused group; nothing when no frame or two frames do.
boost::asio::awaitable<std::optional<std::int64_t>> claude_active_tab_context(const webview::FrameBus& frames);

// The two injectors as the operations that type through them hold them (tests put fakes there).
using ClaudeInjectFn =
    std::function<boost::asio::awaitable<nlohmann::json>(std::string text, bool typed, bool submit, std::uint64_t delay_ms)>;
using ClaudeInjectCtxFn = std::function<boost::asio::awaitable<nlohmann::json>(
    std::string text, bool typed, bool submit, std::uint64_t delay_ms, std::int64_t context)>;

// The typing: the frame's own answer (which may itself say it failed), or why nothing was typed
// (no single box, the named frame gone, not Claude's, without a box), the typing's outcome unknown
// or its answer unreadable, or, for the one-box injector, the prompt found in several boxes.
// Every one of them reads and types in the editor's frames of `frames`, which must outlive the call.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> claude_inject(const webview::FrameBus& frames,
                                                                             std::string text, bool typed, bool submit,
                                                                             std::uint64_t delay_ms,
                                                                             const ClaudeInjectTiming& timing = {});
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> claude_inject_ctx(const webview::FrameBus& frames,
                                                                                 std::string text, bool typed,
                                                                                 bool submit, std::uint64_t delay_ms,
                                                                                 std::int64_t context);
// The write's answer, or why the message was not written.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> claude_inject_message(const webview::FrameBus& frames,
                                                                                     std::string message);
// The typing's answer, or why nothing was typed and sent.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> claude_type_and_submit(const webview::FrameBus& frames,
                                                                                     std::string text,
                                                                                     std::uint64_t delay_ms);

}  // namespace td::ai
