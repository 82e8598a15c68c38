/*
 * Chooses how a new Claude conversation starts and falls back to the legacy road when the chosen
 * start is unavailable or refused. A start may run under a job id of its own; the request's job
 * then becomes a `forwarded` record pointing to it. A headless start also passes the request's
 * name and tags on to its session. With `wait` true the answer is held until the job settles or
 * the time runs out, otherwise the start's answer goes out at once.
 */
#include "ai/threads/claude_thread.h"
#include "ai/threads/new_threads.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/ai/job_state/job_table.h"
#include "ai/pages/extension_client.h"
#include "core/ai/thread_stores.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"

namespace td::ai {
namespace {

using nlohmann::json;

// A missing or non-boolean member matches neither value, so the string "true" does not switch
// anything on.
bool flag_is(const json& body, std::string_view name, bool wanted) {
  const json* value = base::json_member(body, name);
  return value && value->is_boolean() && value->get<bool>() == wanted;
}

// The started job read once a second until it settles or the wait runs out; the answer is the
// start answer with the job's members over it.
boost::asio::awaitable<json> wait_for_start(NewThreads& threads, json start, const std::string& started,
                                            std::uint64_t wait_secs) {
  const std::chrono::milliseconds gap = threads.options().claude_thread.wait_gap;
  const auto deadline = threads.clock().now() + std::chrono::seconds(wait_secs);
  json record = json::object();
  std::string state = "running";
  while (true) {
    co_await threads.clock().sleep_for(gap);
    // A job without a record reads as "running", so it is polled until the deadline instead of
    // ending the wait.
    record = ai_threads_backend_job(threads.delivery().jobs(), started).value_or(json::object());
    state = base::json_text_or(record, "state", "running");
    if (claude_wait_settled(state) || threads.clock().now() >= deadline) break;
  }
  json answer = std::move(start);
  if (answer.is_object() && record.is_object()) {
    // The record's members win over the start's. `ok` is set after this loop, so it follows the
    // final state and not a copied member.
    for (const auto& [key, value] : record.items()) answer[key] = value;
  }
  answer["ok"] = claude_wait_ok(state);
  co_return answer;
}

// The staged name and tags of a headless start go to its session at once: its job is keyed by the
// session, not by the run. They are written where the job table writes its jobs' labels.
void label_session(base::Guarded<JobTable>& jobs, const RunPromptRequest& request, const std::string& started) {
  if (request.name.empty() && request.tags.empty()) return;
  const std::string key = "claude:" + started;
  if (!request.name.empty()) ai_threads_name_set(jobs.value.labels, key, request.name);
  if (!request.tags.empty()) ai_threads_tags_set(jobs.value.labels, key, request.tags, {});
  // The staged fields are emptied once the labels stand under the session's key, and
  // `label_applied` keeps what was written and where.
  ai_threads_job_patch(jobs, request.job, {{"stage_name", ""},
                                           {"stage_tags", json::array()},
                                           {"label_applied", {{"key", key}, {"name", request.name}, {"tags", request.tags}}}});
}

boost::asio::awaitable<json> new_claude_thread(NewThreads& threads, RunPromptRequest request) {
  const ClaudeThreadLimits limits = claude_thread_limits(request.body);
  // Empty means no start was tried; an error inside means one was refused. Both end on the legacy
  // road, but only the refusal is logged.
  std::optional<std::expected<json, Refusal>> start;
  switch (claude_start_wanted(request.body, request.submit)) {
    case ClaudeStart::tab_first:
      start = co_await ai_threads_tabfirst_prompt_start(threads, request.prompt, limits.tabfirst_secs, request.job);
      break;
    case ClaudeStart::backend:
      if (co_await threads.delivery().extension().has_verb("claude.open-session"))
        start = co_await ai_threads_backend_prompt_start(threads, request.prompt, limits.backend_secs);
      break;
    case ClaudeStart::legacy:
      break;
  }
  if (!start) co_return co_await ai_threads_new_claude_legacy(threads, std::move(request));
  if (!*start) {
    base::log("{}", claude_start_refused_note(start->error().answer()));
    // The starts were given copies of the prompt, so the request is still whole here.
    co_return co_await ai_threads_new_claude_legacy(threads, std::move(request));
  }
  json begun = std::move(**start);

  const std::string started = base::json_text_or(begun, "job", "");
  // If request job r1 was started as s9, r1 gets `forward: s9`, and a caller polling r1 can find
  // the running job.
  if (started != request.job) {
    ai_threads_job_patch(threads.delivery().jobs(), request.job,
                         {{"state", "forwarded"}, {"forward", started}, {"mode", "backend"}, {"type", "claude"}});
  }
  if (base::json_text_or(begun, "mode", "") == "backend" && !started.empty()) label_session(threads.delivery().jobs(), request, started);
  if (!flag_is(request.body, "wait", true)) co_return begun;
  co_return co_await wait_for_start(threads, std::move(begun), started, limits.wait_secs);
}

}  // namespace

ClaudeThreadLimits claude_thread_limits(const json& body) {
  const std::optional<std::uint64_t> secs = job_unsigned(body, "timeoutSec");
  if (!secs) return {};
  // In field order: headless, tab-first, wait. A `timeoutSec` of 1200 gives 900, 1200 and 930; one
  // of 10 gives 30, 30 and 60.
  return {std::clamp<std::uint64_t>(*secs, 30, 900), std::clamp<std::uint64_t>(*secs, 30, 3600),
          std::clamp<std::uint64_t>(*secs, 30, 900) + 30};
}

// Without submit only the legacy road fits, as the other two send the prompt. An explicit
// `backend: true` wins over `fast: false`.
ClaudeStart claude_start_wanted(const json& body, bool submit) {
  if (!submit) return ClaudeStart::legacy;
  if (flag_is(body, "backend", true)) return ClaudeStart::backend;
  return flag_is(body, "fast", false) ? ClaudeStart::legacy : ClaudeStart::tab_first;
}

// "working" is left out on purpose of the wait: the turn is still going, so polling continues
// until the deadline.
bool claude_wait_settled(std::string_view state) {
  static constexpr std::array<std::string_view, 11> settled{
      "done",          "bound",       "failed",           "timeout",           "needs_you",
      "open_failed",   "still_working", "submit_failed",  "open_unconfirmed",  "submit_unconfirmed",
      "submitted_unidentified"};
  return std::ranges::find(settled, state) != settled.end();
}

// "working" counts as ok because a wait can run out in the middle of a healthy turn.
bool claude_wait_ok(std::string_view state) {
  return state == "done" || state == "bound" || state == "working" || state == "needs_you" ||
         state == "still_working";
}

std::string claude_start_refused_note(const json& start) {
  return fmt::format("[ai-threads] run-prompt new: job start refused ({}), falling back to the legacy tab path",
                     base::json_text_or(start, "error", "?"));
}

boost::asio::awaitable<nlohmann::json> claude_thread_road(NewThreads& threads, RunPromptRequest request, std::string) {
  co_return co_await new_claude_thread(threads, std::move(request));
}

}  // namespace td::ai
