/*
 * Opens a new Claude tab with the prompt already in its box, then leaves the rest to detached
 * tasks. The start takes the tab count and tab resources before the open, writes the job record
 * and answers while the job is still `opening`. The send task moves the job to `prefilled`, tries
 * the send click until it succeeds or the tries run out, and leaves `submitted` or
 * `submit_failed`. After a click, two timed checks end a job that has not moved on. The tasks meet
 * only in the job table, so each check reads the state again after its sleep.
 */
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "ai/claude/claude_panel.h"
#include "ai/claude/claude_signin.h"
#include "core/ai/job_state/claude_session_records.h"
#include "core/ai/job_state/job_table.h"
#include "ai/mirror/mirror_signals.h"
#include "ai/mirror/mirror_tabs.h"
#include "core/ai/shared_stores.h"
#include "ai/tabs/tab_locate.h"
#include "ai/threads/claude_thread.h"
#include "ai/threads/new_threads.h"
#include "ai/threads/scripts.h"
#include "base/json_read.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "shell/script_call.h"
#include "webview/eval/context_eval.h"
#include "core/workspace/exec/editor_wake.h"

namespace td::ai {
namespace {

using nlohmann::json;

// The caller gets this text under `_hints.note`. The state names in it are the literal strings of
// the job records, so renaming a state means changing it here too.
constexpr std::string_view kTabFirstNote =
    "Tab-first: a new Claude tab opens with the prompt prefilled and send is clicked; then the hooks drive the job: "
    "SessionStart -> working (sid known), Notification -> needs_you, Stop -> done. Poll GET "
    "/ai-threads/run-prompt/status?job=<job> once a second for a progress toast; states: opening, prefilled, submitted, "
    "working, needs_you, done; terminal failures: submit_failed, submitted_unidentified, still_working. Pass "
    "backend:true for a headless first turn (no tab until the answer exists; short, tool-free prompts only).";

// The send script in the one Claude panel frame of `frames` the probe accepts: its answer, or why it
// did not run.
boost::asio::awaitable<std::string> send_in_panel(const webview::FrameBus& frames, std::string probe) {
  auto outcome = co_await webview::cdp_eval_in_target(frames, frames.current_ports(), "claude", std::nullopt,
                                                      std::nullopt, std::move(probe), claude_tabfirst_send_js(), false);
  // A failed evaluation comes back as plain text, so the send loop treats it like any answer other
  // than "clicked" and can quote it in the job's final error.
  if (!outcome) co_return outcome.error();
  co_return outcome->value.is_string() ? outcome->value.get<std::string>() : "";
}

// The send task's inputs, taken at the open; nothing else is shared with it.
struct SendTask {
  std::string job;
  std::string prompt;
  // The Claude tab count before the open. Without it no growth can be measured, and `tab_seen`
  // stays false.
  std::optional<std::size_t> baseline;
  // The tab resources before the open; without them the job gets no `res`.
  std::optional<std::vector<std::string>> before;
  std::uint64_t started_ms = 0;
  std::uint64_t turn_secs = 0;
  // Each try is preceded by one `send_gap`: at the default 400 ms, 30 tries are 12 s of pauses,
  // and the 100 given to an off-screen start are 40 s.
  int attempts = 30;
  // Read once at the open. When false, the wait for the new tab is skipped altogether.
  bool mirror_connected = false;
  bool off_screen = false;
};

// An unknown job reads as an empty state, which matches none of the states the checks look for.
std::string state_of(base::Guarded<JobTable>& jobs, const std::string& job) {
  const auto record = ai_threads_backend_job(jobs, job);
  return record ? base::json_text_or(*record, "state", "") : "";
}

// The tasks run on the owner's clock and move the jobs of its delivery's table, which live as long
// as the owner: the program's for ever.
boost::asio::awaitable<void> session_check(base::Guarded<JobTable>& jobs, base::Clock& clock,
                                           std::chrono::milliseconds after, std::string job) {
  co_await clock.sleep_for(after);
  const auto record = ai_threads_backend_job(jobs, job);
  // Only a job still in `submitted` is ended here; one that moved on during the sleep, or is gone,
  // is left as it is.
  if (!record || base::json_text_or(*record, "state", "") != "submitted") co_return;
  // A `sid` means the session was identified although the state never advanced, so the two cases
  // get different final states and notes.
  if (record->contains("sid")) {
    ai_threads_job_patch(jobs, job, {{"state", "submit_unconfirmed"},
                               {"note", "the tab has its session, but no UserPromptSubmit hook arrived within 30s of "
                                        "the send click; check the tab"},
                               {"finished_ms", clock.unix_ms()}});
  } else {
    ai_threads_job_patch(jobs, job, {{"state", "submitted_unidentified"},
                               {"note", "sent, but no SessionStart hook arrived within 30s (hook not installed in this "
                                        "workspace?)"},
                               {"finished_ms", clock.unix_ms()}});
  }
}

boost::asio::awaitable<void> still_running_check(base::Guarded<JobTable>& jobs, base::Clock& clock, std::string job,
                                                 std::uint64_t turn_secs) {
  // The sleep starts when the task is spawned after the click, so `turn_secs` leaves out the time
  // spent opening the tab and trying to send.
  co_await clock.sleep_for(std::chrono::seconds(turn_secs));
  const std::string state = state_of(jobs, job);
  // A job that never left `submitted` is for session_check to end, and a finished one must not be
  // overwritten.
  if (state != "working" && state != "needs_you") co_return;
  ai_threads_job_patch(jobs, job, {{"state", "still_working"},
                             {"note", fmt::format("the turn is still running after {}s; the tab is live, keep watching "
                                                  "it there",
                                                  turn_secs)},
                             {"finished_ms", clock.unix_ms()}});
}

// Whether the mirror stored a census within the limit.
boost::asio::awaitable<bool> mirror_stored(MirrorSignals& signals, base::Clock& clock, std::chrono::milliseconds limit) {
  // Named before it is awaited: g++ 12 may destroy a temporary of a co_await expression twice.
  boost::asio::awaitable<bool> stored = signals.stored.wait_for(limit);
  const std::optional<bool> came = co_await base::within(clock, limit, std::move(stored));
  co_return came.value_or(false);
}

// The task outlives its caller, so it keeps a copy of the bus it reads the tab list over; the
// mirror it counts the tabs in is the program's, or a test's that outlives the task.
boost::asio::awaitable<void> send_task(base::Guarded<JobTable>& jobs, base::Clock& clock, webview::FrameBus frames,
                                       TabsMirrorReach mirror,
                                       ClaudeTabFirstOptions timing, SendTask task) {
  // Only reported in the job: the send goes ahead whether or not the tab was seen.
  bool tab_seen = false;
  if (task.mirror_connected) {
    const auto deadline = clock.now() + timing.tab_wait;
    while (true) {
      // With a baseline of 2, a count of 3 ends the wait and a count of 2 waits again. A missing
      // count proves nothing and also waits.
      const std::optional<std::size_t> count = ai_tabs_mirror_claude_count(mirror.stores);
      if (task.baseline && count && *count > *task.baseline) {
        tab_seen = true;
        break;
      }
      // The deadline is tested after the count, so the census that ends the last wait is still
      // looked at, and the rest handed to the next wait is above zero.
      const auto now = clock.now();
      if (now >= deadline) break;
      (void)co_await mirror_stored(mirror.signals, clock, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    }
  }
  ai_threads_job_patch(jobs, task.job, {{"state", "prefilled"}, {"tab_seen", tab_seen}, {"tab_ms", ms_since(clock, task.started_ms)}});

  const std::optional<std::vector<std::string>> after = co_await ai_threads_tab_resources_opt(frames);
  // Both lists are needed: without the earlier one, a tab that was already open could pass for the
  // new one.
  if (task.before && after) {
    if (const auto fresh = claude_tabfirst_new_resource(*task.before, *after))
      ai_threads_job_patch(jobs, task.job, {{"res", *fresh}});
  }

  // Built once, since the prompt does not change between tries.
  const std::string probe = claude_tabfirst_prefill_probe(task.prompt);
  std::string last;
  bool clicked = false;
  for (int attempt = 0; attempt < task.attempts && !clicked; ++attempt) {
    // The pause comes before the first try as well, which gives the new panel time to load.
    co_await clock.sleep_for(timing.send_gap);
    last = co_await send_in_panel(frames, probe);
    // Answers such as "busy" or "disabled" can pass, so everything except "clicked" is tried again
    // until the attempts run out.
    clicked = last == "clicked";
  }
  if (clicked) {
    // Written before the checks are spawned, because session_check acts only on a job in this
    // state.
    ai_threads_job_patch(jobs, task.job, {{"state", "submitted"}, {"submit_ms", ms_since(clock, task.started_ms)}});
    base::spawn_task("claude tab-first session check", session_check(jobs, clock, timing.session_check, task.job));
    base::spawn_task("claude tab-first turn check", still_running_check(jobs, clock, task.job, task.turn_secs));
    co_return;
  }
  // The sign-in screen is looked for over the same bus the send ran on.
  const json page = answer_of(co_await claude_auth_page_state(frames));
  // The sign-in state is read only once every try has failed; it decides whether the error tells
  // the user to sign in or to press Enter in the tab.
  const std::string page_state = base::json_text_or(page, "state", "");
  const bool signed_out = claude_page_signed_out(page);
  const std::string error =
      signed_out ? fmt::format("Claude Code is not signed in in this workspace (its panel shows the sign-in screen: {}), "
                               "so nothing was sent. Sign in to Claude in the editor, then send again",
                               page_state)
                 : fmt::format("the prompt is prefilled in the new tab but send did not click{} ({}); press Enter in "
                               "that tab",
                               task.off_screen ? " while Tessaren was minimized" : "", last);
  ai_threads_job_patch(jobs, task.job, {{"state", "submit_failed"},
                                  {"not_signed_in", signed_out},
                                  {"error", error},
                                  {"finished_ms", clock.unix_ms()}});
}

}  // namespace

Refusal claude_tabfirst_open_refused(const json& opened) {
  return Refusal{RefusalCode::tab_open_refused,
                 fmt::format("could not open a new Claude tab: {}", base::json_text_or(opened, "error", "?"))};
}

std::string claude_tabfirst_prefill_probe(std::string_view prompt) {
  // The cut comes before the replacement, which swaps one character for one and so keeps the
  // length: "Fix\nthis" becomes "Fix this".
  std::string needle(base::utf8_prefix(prompt, 60));
  std::ranges::replace(needle, '\n', ' ');
  // The needle travels as the script's argument (ASCII only, so no line separator can end the string).
  return shell::script_call(claude_prefill_probe_script_source(), {{"needle", needle}});
}

std::string claude_tabfirst_send_js() { return std::string(claude_send_click_script_source()); }

// With {a} before and {a, new, b, b} after, the answer is b. With {a, b, c} after, b and c are
// both new, so nothing is returned rather than a guess.
std::optional<std::string> claude_tabfirst_new_resource(const std::vector<std::string>& before,
                                                        const std::vector<std::string>& after) {
  std::vector<std::string> fresh;
  for (const std::string& resource : after) {
    if (resource.empty() || resource == "new") continue;
    if (std::ranges::find(before, resource) != before.end()) continue;
    // A resource listed twice counts once, so a repeated entry does not make the result ambiguous.
    if (std::ranges::find(fresh, resource) == fresh.end()) fresh.push_back(resource);
  }
  if (fresh.size() != 1) return std::nullopt;
  return fresh.front();
}

bool claude_page_signed_out(const json& page) {
  const json* input = base::json_member(page, "chat_input");
  // Only an explicit `chat_input: false` goes on to the state test. A missing or non-boolean
  // member means the page could not be judged, and that must not be reported as signed out.
  if (!input || !input->is_boolean() || input->get<bool>()) return false;
  const std::string state = base::json_text_or(page, "state", "");
  return state == "login" || state == "sign-in" || state == "auth-error-401" || state == "subscription-button" ||
         state == "continue-in-browser";
}

// The count, the connection flag and the resource list must all be read before the open; read
// later, they could already include the new tab and the send task would see no change.
boost::asio::awaitable<std::expected<json, Refusal>> ai_threads_tabfirst_prompt_start(NewThreads& threads,
                                                                                      std::string prompt,
                                                                                      std::uint64_t turn_secs,
                                                                                      std::string job) {
  if (job.empty()) job = ai_new_uuid();
  // Taken before the open, so `tab_ms` and `submit_ms` include the time the open took.
  const std::uint64_t started_ms = threads.clock().unix_ms();
  workspace::EditorWakeState& wake = threads.delivery().wake();
  // Read before the wake call, so it keeps how the window stood when the request came. It later
  // picks the number of tries and the wording of the error.
  const bool off_screen = wake.off_screen.load();
  workspace::keep_webviews_awake_for(wake, threads.clock(), 60);
  const std::optional<std::size_t> baseline = ai_tabs_mirror_claude_count(threads.mirror().stores);
  const bool connected = ai_tabs_mirror_connected(threads.mirror().stores);
  std::optional<std::vector<std::string>> before = co_await ai_threads_tab_resources_opt(threads.delivery().frames());

  const json opened = answer_of(co_await claude_open_with_message(threads.delivery().extension(), prompt));
  // A refused open returns before any record is written or task spawned, which leaves the caller
  // free to start the same job another way.
  if (!base::json_true(opened, "ok")) co_return std::unexpected(claude_tabfirst_open_refused(opened));
  // The null `activity` clears what an existing record may hold there when the members are merged
  // below.
  const json record{{"job", job},
                    {"mode", "tab"},
                    {"type", "claude"},
                    {"state", "opening"},
                    {"started_ms", started_ms},
                    {"prompt_chars", base::utf8_length(prompt)},
                    {"activity", nullptr}};
  with_job_table(threads.delivery().jobs(), [&](JobMap& jobs) {
    const auto it = jobs.find(job);
    if (it == jobs.end()) {
      jobs.emplace(job, record);
      return;
    }
    // A record that is no object cannot take members and is left untouched.
    if (!it->second.is_object()) return;
    for (const auto& [key, value] : record.items()) {
      // An existing job keeps its own `started_ms`, while the other members are overwritten.
      if (key != "started_ms") it->second[key] = value;
    }
  });
  ai_threads_job_adopt_recent_session(threads.delivery().jobs(), threads.clock(), job, started_ms);
  // SendTask is filled by position, so this list must follow the order of its fields. The prompt
  // is moved only here, after its last other use.
  base::spawn_task("claude tab-first send",
                   send_task(threads.delivery().jobs(), threads.clock(), threads.delivery().frames(), threads.mirror(),
                             threads.options().claude_tabfirst,
                             SendTask{job, std::move(prompt), baseline, std::move(before), started_ms, turn_secs,
                                      off_screen ? 100 : 30, connected, off_screen}));
  co_return json{{"ok", true},
                 {"target", "new"},
                 {"type", "claude"},
                 {"mode", "tab"},
                 {"job", job},
                 {"state", "opening"},
                 {"_hints", {{"note", kTabFirstNote}, {"related", {"/ai-threads/run-prompt/status", "/ai-threads/tabs"}}}}};
}

}  // namespace td::ai
