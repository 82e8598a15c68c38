#pragma once

// A run-prompt's new Claude conversation. Three ways start it: tab-first (a new Claude Code tab
// opened with the prompt in its box, send clicked, then the lifecycle hooks carry the job),
// headless (the first turn runs as `claude -p` in the workspace, and the tab opens on the finished
// session), and the legacy tab road, which types into an opened or adopted tab and proves the
// delivery from the transcripts. The legacy road also catches every start that was refused.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/jobs/run_prompt.h"
#include "base/slot.h"
#include "core/ai/refusal.h"
#include "core/workspace/exec/editor_exec.h"

namespace td::ai {

class NewThreads;

// The limits a request's `timeoutSec` gives (a non-negative JSON integer counts; anything else
// takes the defaults): the headless turn 30..900 s (300), the tab-first turn 30..3600 s (600),
// and a wait:true answer 30..900 s plus 30 s (330).
struct ClaudeThreadLimits {
  std::uint64_t backend_secs = 300;
  std::uint64_t tabfirst_secs = 600;
  std::uint64_t wait_secs = 330;
};
ClaudeThreadLimits claude_thread_limits(const nlohmann::json& body);

// Which start the request asks for; `backend` still depends on the extension offering
// "claude.open-session" (without it the legacy road runs).
enum class ClaudeStart { tab_first, backend, legacy };
ClaudeStart claude_start_wanted(const nlohmann::json& body, bool submit);

// The states that end a wait:true answer, and those of them (with "working") that answer ok.
bool claude_wait_settled(std::string_view state);
bool claude_wait_ok(std::string_view state);

// The pause between two reads of a wait:true answer, on the owner's clock; the deadline is read
// from the job clock, so a clock that moves the job clock in the pause runs the whole wait at once.
struct ClaudeThreadOptions {
  std::chrono::milliseconds wait_gap{1000};
};

// What the refused start's log line says (a start that gave no reason still says so).
std::string claude_start_refused_note(const nlohmann::json& start);

// The tab-first send task's limits, on the owner's clock. The wait for the new tab ends with the
// mirror's next stored census or at the rest of its limit, whichever comes first; the mirror's
// wake-up keeps nothing for a coroutine that was not waiting yet, so the task looks at the
// mirror's count again after every wait.
struct ClaudeTabFirstOptions {
  std::chrono::milliseconds tab_wait{10'000};
  std::chrono::milliseconds send_gap{400};
  std::chrono::milliseconds session_check{30'000};
};

// The refusal of a start whose open the editor refused (an open that gave no reason still says so).
Refusal claude_tabfirst_open_refused(const nlohmann::json& opened);

// The frame probe that accepts only the panel whose message box holds the start of this prompt
// (its first 60 characters, line feeds as spaces, runs of white space compared as one). The
// needle is the script's one JSON argument, never text spliced into a string literal.
std::string claude_tabfirst_prefill_probe(std::string_view prompt);
// Clicks the panel's send button: "clicked", or "no_input", "no_button", "busy", "disabled".
std::string claude_tabfirst_send_js();
// The one tab resource that appeared (not empty, not "new"); none when none or several did.
std::optional<std::string> claude_tabfirst_new_resource(const std::vector<std::string>& before,
                                                        const std::vector<std::string>& after);
// Whether the panel's sign-in state shows a sign-in screen and no message box.
bool claude_page_signed_out(const nlohmann::json& page);

// Opens a new Claude tab with the prompt in its box and answers at once; the send task clicks send
// in that panel and two checks end the job when no hook comes. `job` empty: a new id.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> ai_threads_tabfirst_prompt_start(
    NewThreads& threads, std::string prompt, std::uint64_t turn_secs, std::string job);

// The headless first turn's pause between two looks for its `.done` file; the pauses and the wait
// are the owner's clock's.
struct ClaudeHeadlessOptions {
  std::chrono::milliseconds poll{2000};
};

// The workspace folder of the headless runs, as shell text the workspace shell expands.
inline constexpr std::string_view kHeadlessDir = "$HOME/.velk/ai-threads/backend";

// The launch: the prompt written from base64 into its file, the tool started detached in the
// project folder with the prompt after `--` (a prompt starting with "-" is no option), "started"
// printed at once.
std::string claude_headless_command(std::string_view sid, std::string_view prompt);
// A `.done` file's text as an exit status: trimmed, an optional sign and digits within 64 bits.
std::optional<std::int64_t> claude_done_status(std::string_view text);

// Starts the headless first turn under a new session id (the job's key) and answers at once; a
// follow-up task waits at most `wait_secs` for the turn, then opens its tab.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> ai_threads_backend_prompt_start(
    NewThreads& threads, std::string prompt, std::uint64_t wait_secs);

// The legacy tab road: an empty Claude tab of the census adopted, else a new conversation opened,
// the prompt typed through the content-targeted inject, the transcripts searched for it and a
// reused titled conversation refused. Its limits run on the owner's clock.
struct ClaudeLegacyOptions {
  // The fresh census when none at most 10 s old is kept (an empty object past the limit).
  std::chrono::milliseconds census_limit{12'000};
  std::chrono::milliseconds inject_limit{40'000};
  std::chrono::milliseconds open_limit{60'000};
  std::chrono::milliseconds after_open{2000};
};

// The first Claude row of the census, group by group, that is no terminal, has no session and no
// draft: its tid.
std::optional<std::string> claude_adoptable_tab(const nlohmann::json& census);
// The legacy road; finishes the job and answers.
boost::asio::awaitable<nlohmann::json> ai_threads_new_claude_legacy(NewThreads& threads, RunPromptRequest request);

// Run-prompt's `new: true` road for type "claude" (entry/threads_owners.cpp puts it in the table
// the run-prompt routes are handed).
boost::asio::awaitable<nlohmann::json> claude_thread_road(NewThreads& threads, RunPromptRequest request,
                                                          std::string type);

}  // namespace td::ai
