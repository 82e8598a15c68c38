/*
 * Turns lifecycle hook events into changes of the prompt job rows in the shared job table. A job
 * gets its session in one of three ways: a session start fills a waiting tab job, a submitted
 * prompt can move a job to a fresh session, or a job adopts a session already in the hook
 * registry. Activity and adoption then go through one transition function, which judges a state
 * handed to it instead of rereading the row. Rows change only inside with_job_table; a label that
 * falls due there is written after the lock is released.
 */
#include "core/ai/job_state/job_hooks.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/ai/job_state/claude_session_records.h"
#include "core/ai/job_state/hook_sessions.h"
#include "core/ai/job_state/job_labels.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/pending_questions.h"
#include "core/ai/sid_lookup.h"

namespace td::ai {
namespace {

using nlohmann::json;

bool one_of(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, value) != words.end();
}

// A member whose value is not text (or is missing) reads as no kind at all.
bool untyped_or_claude(const json& job) {
  const std::string type = row_text(job, "type");
  return type.empty() || type == "claude";
}

std::optional<json> pending_question(const std::string& sid) {
  const json all = ai_threads_questions_pending();
  if (!all.is_object() || !all.contains(sid)) return std::nullopt;
  return all[sid];
}

}  // namespace

bool hook_receptive(const std::string& state) {
  // States left out, such as "done" or "delivered", make ai_threads_job_on_activity return before
  // it touches the row, so a later hook of the same session does not reopen that job. "needs_you"
  // is terminal for pollers and still listed, because an answer or a stop has to move it on.
  return one_of(state, {"opening", "prefilled", "tab_found", "submitted", "working", "needs_you", "submit_unconfirmed"});
}

void ai_threads_job_apply_hook(const base::Clock& clock, json& job, const std::string& state, std::uint64_t base_ms, const std::string& event) {
  // Only "Answered" and "Stop" look at `state`; the prompt, question and notification events set
  // the row whatever it was. An event with another name changes nothing.
  if (!job.is_object()) return;
  if (event == "UserPromptSubmit") {
    job["activity"] = "busy";
    job["state"] = "working";
    // A duration from `base_ms`, whereas `finished_ms` below is a clock time.
    job["working_ms"] = ms_since(clock, base_ms);
  } else if (event == "Question") {
    job["activity"] = "attention";
    job["state"] = "needs_you";
    // With no pending entry for the sid, a question already on the row stays.
    if (auto question = pending_question(row_text(job, "sid"))) job["question"] = std::move(*question);
  } else if (event == "Notification") {
    job["activity"] = "attention";
    job["state"] = "needs_you";
  } else if (event == "Answered") {
    job.erase("question");
    // The question goes in any state, but only a job that was waiting returns to work.
    if (state == "needs_you") {
      job["activity"] = "busy";
      job["state"] = "working";
    }
  } else if (event == "Stop") {
    // A stop seen while the job is "opening" or "prefilled" is ignored.
    if (one_of(state, {"working", "needs_you", "submitted", "tab_found"})) {
      job["activity"] = "idle";
      job["state"] = "done";
      job["finished_ms"] = clock.unix_ms();
    }
  }
}

void ai_threads_job_on_activity(base::Guarded<JobTable>& table, const base::Clock& clock, const std::string& sid,
                                const std::string& event) {
  std::optional<std::uint64_t> born;
  // Looked up before the table is locked, and only for a prompt; with no birth time the retarget
  // step is skipped.
  if (event == "UserPromptSubmit") born = hook_session_born_ms(sid);
  std::optional<DueLabel> due;
  with_job_table(table, [&](JobMap& jobs) {
    const bool followed = std::ranges::any_of(jobs, [&](const auto& entry) {
      return entry.second.is_object() && entry.second.contains("sid") && entry.second["sid"] == json(sid);
    });
    if (born && !followed) {
      // The prompt of a tab-first Claude job can land in another session than the one its
      // SessionStart gave it (the panel opened one session and sent in a fresh one).
      json* chosen = nullptr;
      std::uint64_t chosen_start = 0;
      for (auto& [id, job] : jobs) {
        if (row_text(job, "mode") != "tab" || !untyped_or_claude(job)) continue;
        if (!one_of(row_text(job, "state"), {"prefilled", "submitted", "opening"}) || !job.contains("sid")) continue;
        const auto started = job_unsigned(job, "started_ms");
        // The limit is one-sided: with the session born at 100000, a job started at 105000
        // qualifies and one at 105001 does not, while older jobs all pass and the newest start
        // wins.
        if (!started || *started > *born + kRetargetSlackMs) continue;
        if (!chosen || *started > chosen_start) {
          chosen = &job;
          chosen_start = *started;
        }
      }
      if (chosen && (*chosen)["job"].is_string()) {
        const auto found = jobs.find((*chosen)["job"].get<std::string>());
        if (found != jobs.end() && found->second.is_object()) {
          json& job = found->second;
          // Copied before the overwrite, since both the replacement note and `sid_superseded` need
          // the old id. The pin comes after it because pin_job_tab reads the new sid from the row.
          const json old = job["sid"];
          job["sid"] = sid;
          if (old.is_string()) note_sid_replaced(old.get<std::string>(), sid);
          job["sid_superseded"] = old;
          pin_job_tab(table.value.pins, job);
          job["identified_via"] = "prompt";
        }
      }
    }
    // Searched again because the retarget above may just have given this sid to a job.
    const auto it = std::ranges::find_if(jobs, [&](const auto& entry) {
      return entry.second.is_object() && entry.second.contains("sid") && entry.second["sid"] == json(sid);
    });
    if (it == jobs.end()) return;
    json& job = it->second;
    if (!job.contains("state")) return;
    std::string state = row_text(job, "state");
    if (!hook_receptive(state)) return;
    const std::uint64_t base = job_unsigned(job, "started_ms").value_or(0);
    if (state == "submit_unconfirmed") {
      // Only the local `state` becomes "submitted", which lets a "Stop" finish the job; the row
      // itself keeps "submit_unconfirmed" unless the event changes it.
      job["late_hook"] = event;
      state = "submitted";
    }
    ai_threads_job_apply_hook(clock, job, state, base, event);
    due = job_label_due(job);
  });
  job_label_write(table.value.labels, due);
}

void ai_threads_job_on_session_start(base::Guarded<JobTable>& table, const base::Clock& clock, const std::string& sid,
                                     const std::string& source, const std::string& ai) {
  if (source == "resume" || source == "compact") return;
  with_job_table(table, [&](JobMap& jobs) {
    json* chosen = nullptr;
    std::uint64_t chosen_start = 0;
    for (auto& [id, job] : jobs) {
      // A `sid` member of any value, null included, takes the job out of the running.
      if (row_text(job, "mode") != "tab" || job.contains("sid")) continue;
      if (!one_of(row_text(job, "state"), {"opening", "prefilled", "tab_found", "submitted"})) continue;
      const bool kind = row_text(job, "type") == ai || (ai == "claude" && row_text(job, "type").empty());
      if (!kind) continue;
      const std::uint64_t started = job_unsigned(job, "started_ms").value_or(0);
      if (!chosen || started > chosen_start) {
        chosen = &job;
        chosen_start = started;
      }
    }
    if (!chosen || !(*chosen)["job"].is_string()) return;
    const auto found = jobs.find((*chosen)["job"].get<std::string>());
    if (found == jobs.end() || !found->second.is_object()) return;
    json& job = found->second;
    // Only the link is made here. The state waits for the session's next hook, which finds the job
    // through this sid.
    job["sid"] = sid;
    job["identified_ms"] = ms_since(clock, job_unsigned(job, "started_ms").value_or(0));
    pin_job_tab(table.value.pins, job);
  });
}

std::optional<std::string> ai_threads_job_adopt_recent_hook_session(base::Guarded<JobTable>& table, const base::Clock& clock,
                                                                    const std::string& job_id, const std::string& ai,
                                                                    std::uint64_t since) {
  // claimed_session_ids locks the table itself, so it is called before the block below holds that
  // lock.
  const auto session = recent_hook_session_for(ai, since, kAdoptHookSlackMs, claimed_session_ids(table));
  if (!session) return std::nullopt;
  bool adopted = false;
  std::optional<DueLabel> due;
  with_job_table(table, [&](JobMap& jobs) {
    const auto it = jobs.find(job_id);
    if (it == jobs.end() || !it->second.is_object()) return;
    json& job = it->second;
    job["sid"] = session->sid;
    job["identified_ms"] = ms_since(clock, since);
    job["identified_via"] = "adopted-hook";
    pin_job_tab(table.value.pins, job);
    const std::string state = row_text(job, "state");
    // The whole turn went by before adoption, so both ends are replayed. The second call passes
    // "working" because the local `state` predates the first. With `since` 1000 and the clock at
    // 4000, the job ends "done" with `working_ms` 3000 and `finished_ms` 4000.
    if (session->last_hook == "Stop") {
      ai_threads_job_apply_hook(clock, job, state, since, "UserPromptSubmit");
      ai_threads_job_apply_hook(clock, job, "working", since, "Stop");
    } else {
      ai_threads_job_apply_hook(clock, job, state, since, session->last_hook);
    }
    due = job_label_due(job);
    adopted = true;
  });
  job_label_write(table.value.labels, due);
  return adopted ? std::optional<std::string>(session->sid) : std::nullopt;
}

}  // namespace td::ai
