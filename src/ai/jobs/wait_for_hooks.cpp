/*
 * Parks a job whose prompt was sent and answers at once, while a spawned watcher later closes the
 * job if the hooks do not. Parking writes to the shared job table, then looks for a hook session
 * that came early, and then starts the watcher. The watcher sleeps through a quiet period,
 * finishes a job that nothing has moved, and otherwise sleeps a second time before marking it as
 * still working. Its changes of state depend on the state at that moment, so a hook that moves the
 * job first wins.
 */
#include "ai/jobs/wait_for_hooks.h"

#include <fmt/format.h>

#include "core/ai/job_state/ai_labels.h"
#include "core/ai/job_state/job_hooks.h"
#include "core/ai/job_state/job_table.h"
#include "ai/jobs/stage_settle.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"

namespace td::ai {
namespace {

using nlohmann::json;

// A job that is gone from the table reads as the empty state, which is not "submitted", so the
// watcher does not finish it.
std::string state_of(const std::optional<json>& job) { return job ? base::json_text_or(*job, "state", "") : ""; }

// The delivery is the program's (or a test's that outlives its jobs' watches).
boost::asio::awaitable<void> watch(const Delivery& delivery, HookWaitOptions timing, CensusRefreshSource refresh,
                                   std::string job, std::string type, std::string tid, json result, bool intent) {
  base::Clock& clock = delivery.clock();
  base::Guarded<JobTable>& jobs = delivery.jobs();
  co_await clock.sleep_for(timing.quiet);
  // Still "submitted" after the quiet period means that no hook has moved the job. This reading
  // only opens the branch; the state is tested again when the job is finished, because the settle
  // in between can wait for a census.
  if (state_of(ai_threads_backend_job(jobs, job)) == "submitted") {
    base::log("[ai-threads] run-prompt {} {}: no turn event in 30s; finishing as delivered", type, job);
    if (result.is_object()) {
      const std::string name(ai_label(type));
      // Replaces any `_hints` the result already carried; a result that is no object goes out
      // without the note.
      result["_hints"] = json{
          {"note", fmt::format("Delivered into the new {} thread; no {} hook event arrived within 30s, so working/done "
                               "cannot be reported (install the hooks from the AI Threads panel; Antigravity needs one "
                               "editor reload after that).",
                               name, name)}};
    }
    // Without a tid there is no tab to bind a staged name to. The null `gains` tells the settle
    // that no transcript is known to have gained the prompt, which leaves it the tab's resource to
    // go by.
    if (!tid.empty()) {
      co_await ai_job_stage_settle(jobs, delivery.thread_cache(), clock, std::move(refresh), job, tid, json(),
                                   kSettleCensusLimit, intent);
    }
    // Checked and finished in one step: a hook that came during the settle keeps the job going.
    if (ai_job_done_if(jobs, clock, job, "delivered", std::move(result), {"submitted"})) co_return;
  }
  // Reached when the job had left "submitted" before the check or during the settle. The second
  // wait counts from here, not from the start of the job.
  co_await clock.sleep_for(timing.still);
  // A job that ended during the wait is in neither of the two states, so its final state and
  // finishing time stay as they are.
  ai_threads_job_patch_if(jobs, job, {{"state", "still_working"}, {"note", kStillWorkingNote}, {"finished_ms", clock.unix_ms()}},
                          {"working", "needs_you"});
}

}  // namespace

json ai_job_wait_for_hooks(Delivery& delivery, const std::string& job, const std::string& type, const json& extra, const json& result,
                           bool intent) {
  json patch{{"state", "submitted"}, {"mode", "tab"}, {"type", type}, {"submitted_ms", delivery.clock().unix_ms()}, {"result", result}};
  if (extra.is_object()) {
    // Applied last, so a member of `extra` replaces one of the same name set above.
    for (const auto& [key, value] : extra.items()) patch[key] = value;
  }
  // The typing's own check can outlast the first hooks: a job they already moved on keeps its
  // state, or the watcher would later finish a running turn as "delivered".
  json kept = patch;
  kept.erase("state");
  // The reduced patch is tried first, on condition of the state; only when it does not apply is
  // the full one written, which sets "submitted".
  if (!ai_threads_job_patch_if(delivery.jobs(), job, kept, {"working", "needs_you"})) {
    ai_threads_job_patch(delivery.jobs(), job, patch);
  }

  const auto parked = ai_threads_backend_job(delivery.jobs(), job);
  const std::uint64_t since = parked ? job_unsigned(*parked, "started_ms").value_or(0) : 0;
  if (const auto sid = ai_threads_job_adopt_recent_hook_session(delivery.jobs(), delivery.clock(), job, type, since)) {
    base::log("[ai-threads] run-prompt {} {}: adopted session {} whose hooks arrived before the job was parked", type,
              job, *sid);
  }

  const std::string tid = base::json_text_or(extra, "tid", "");
  base::spawn_task("wait-for-hooks",
                   watch(delivery, delivery.options().hooks, delivery.refresh(), job, type, tid, result, intent));

  json answer{{"ok", true},
              {"job", job},
              {"state", "submitted"},
              {"target", "new"},
              {"type", type},
              {"_hints",
               {{"note", fmt::format("Typed and sent into the new {} thread. Poll GET /ai-threads/run-prompt/status?job= "
                                     ": its hooks carry it to working and done (or delivered after 30s without hooks).",
                                     ai_label(type))},
                {"related", json::array({"/ai-threads/run-prompt/status"})}}}};
  if (result.is_object()) {
    // The answer keeps its own ok, type and target. Other members of the result win over those set
    // above, so a result with `_hints` replaces the polling note.
    for (const auto& [key, value] : result.items()) {
      if (key != "ok" && key != "type" && key != "target") answer[key] = value;
    }
  }
  return answer;
}

}  // namespace td::ai
