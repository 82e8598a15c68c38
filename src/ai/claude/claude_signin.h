#pragma once

// The Claude sign-in state: what the Claude command-line tool in the workspace says (with a short
// memory of a signed-in answer), the credentials file as a fallback, the sign-in screen the panel
// shows, its sign-in button and the frames' failure signals, and the whole scan that repairs an
// unrendered panel. Every operation answers a JSON value; none fails.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/ai/refusal.h"
#include "core/workspace/exec/editor_exec.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

// The label of the panel's subscription sign-in button, as the Claude Code extension writes it.
inline constexpr std::string_view kClaudeSubscriptionLabel = "Claude.ai Subscription";
inline constexpr std::string_view kClaudeConsoleLabel = "Anthropic Console";

inline constexpr std::string_view kClaudeStatusCommand =
    "timeout -k 3 12 claude auth status --json </dev/null 2>/dev/null";
inline constexpr std::string_view kClaudeCredentialsRead = "cat /home/velk/.claude/.credentials.json 2>/dev/null";
inline constexpr std::string_view kClaudeStatusSource = "claude auth status --json";
inline constexpr std::string_view kAuthUndetermined =
    "claude CLI not reachable: auth state UNDETERMINED. This is NOT a logged-out signal; do not gate on it. Re-probe, "
    "or fall back to a live compose box (conversation-state) as proof it is safe to type.";

class ClaudePanel;

// A remembered signed-in answer is reused while it is at most 29 whole seconds old.
bool claude_auth_cache_fresh(base::TimePoint stored, base::TimePoint now);
// Forgets the remembered answer. The program never does (a wipe or a restore leaves it to age
// out); tests start from an empty memory with it.
void claude_auth_cache_clear();

// The tool's own answer (an object with "loggedIn"), or nothing when none usable came; its
// commands run in the panel's workspace, the remembered answer ages on its clock.
boost::asio::awaitable<std::optional<nlohmann::json>> claude_auth_status_cli(const ClaudePanel& panel);
// The sign-in record: the tool's verdict, else the credentials file's.
boost::asio::awaitable<nlohmann::json> claude_auth_check(const ClaudePanel& panel);
// The credentials file's record (without "duration_ms") for the file's text and the wall clock.
nlohmann::json claude_credentials_record(const std::string& text, std::uint64_t now_ms);
// GET /claude/auth-status's answer for the tool's answer or its absence.
nlohmann::json claude_auth_status_answer(const std::optional<nlohmann::json>& cli);

// The sign-in screen the panel shows, with the page facts; the refusal (`reachable` false, state
// "unknown", no text of ours) when no frame showed the panel. Asked over `frames`, which must
// outlive the call.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> claude_auth_page_state(const webview::FrameBus& frames);
// The sign-in button among the frames of `frames` (which must outlive the call): highlighted, and in
// click mode pressed 800 ms after the answer; the refusal names the buttons seen when none was found.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> claude_find_auth_button(const webview::FrameBus& frames,
                                                                                      bool click);
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> claude_start_auth(const webview::FrameBus& frames);
// The failure-signal scan of context indexes 0 to 14 through /iframe-eval, within 15 s on `clock`.
boost::asio::awaitable<nlohmann::json> claude_detect_auth_failure(const base::Clock& clock);
// One context's /iframe-eval answer as a detail record: kept when the page needs a sign-in or has
// more than 100 characters of text.
std::optional<nlohmann::json> claude_auth_failure_record(std::uint64_t context, const std::string& answer);
nlohmann::json claude_auth_failure_answer(const std::vector<nlohmann::json>& records, bool truncated);

// The page scripts, ready to run (tests run them on fixtures).
std::string claude_auth_probe_js();
std::string claude_auth_page_js();
std::string claude_auth_button_js(bool click);
// The button search that changes nothing: "HILITE_LOOK:" and the label it would take.
std::string claude_auth_button_look_js();
std::string claude_auth_signals_js();

// The whole scan's pause after each repair step, while the editor draws; tests shorten it.
struct ClaudeAuthScanTiming {
  std::chrono::milliseconds settle{1500};
};

// The whole scan; with `recover`, an unrendered panel is reopened up to three times, its pauses
// on the panel's clock.
boost::asio::awaitable<nlohmann::json> claude_detect_auth_state(const ClaudePanel& panel, bool recover);

}  // namespace td::ai
