/*
 * Decides what becomes of a job's staged name and tags, and records the decision on the job in the
 * shared job table. One gained session settles it at once. Otherwise a census is awaited under a
 * time limit, to find the resource of the job's tab. A usable resource gets the label staged under
 * it, and without one the label is dropped with a reason; both of these outcomes empty the job's
 * staged fields. Nothing is returned, so the job's changed members and the log are how a caller
 * learns the result.
 */
#include "ai/jobs/stage_settle.h"

#include "ai/census/census_refresh.h"
#include "ai/inject/evidence.h"
#include "core/ai/job_state/job_labels.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/job_state/sid_delivery.h"
#include "core/ai/sid_lookup.h"
#include "core/ai/staged_labels.h"
#include "core/ai/thread_cache.h"
#include "base/debug_form.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"

namespace td::ai {
namespace {

using nlohmann::json;

// The `res` of the first census row with that tab id and AI kind; empty when there is none.
std::string tab_resource(const json& census, const std::string& tid, const std::string& ai) {
  if (!census.is_object() || !census.contains("groups") || !census["groups"].is_array()) return {};
  for (const json& group : census["groups"]) {
    if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
    for (const json& row : group["threads"]) {
      if (row_text(row, "tid") == tid && row_text(row, "type") == ai) return row_text(row, "res");
    }
  }
  return {};
}

// The source is taken by value, so the callables awaited here live in this coroutine's own frame
// until the census ends. An intent request without a `census_with_intent` callable falls back to
// the plain census.
boost::asio::awaitable<json> run_census(CensusRefreshSource source, bool intent) {
  if (intent && source.census_with_intent) co_return co_await source.census_with_intent();
  co_return co_await source.census();
}

}  // namespace

boost::asio::awaitable<void> ai_job_stage_settle(base::Guarded<JobTable>& jobs, ThreadCacheStores& cache,
                                                 const base::Clock& clock, CensusRefreshSource refresh, std::string job_id, std::string tid,
                                                 json gains, std::chrono::milliseconds census_limit, bool intent) {
  const auto job = ai_threads_backend_job(jobs, job_id);
  if (!job) co_return;
  const std::string name(base::trim(row_text(*job, "stage_name")));
  std::vector<std::string> tags;
  if (job->contains("stage_tags") && (*job)["stage_tags"].is_array()) {
    for (const json& tag : (*job)["stage_tags"]) {
      if (tag.is_string()) tags.push_back(tag.get<std::string>());
    }
  }
  // Nothing staged means nothing to place, and a job that already has a sid needs no search;
  // leaving here also saves the census.
  if (name.empty() && tags.empty()) co_return;
  if (!row_text(*job, "sid").empty()) co_return;

  // Only exactly one gained session identifies the conversation. With none, or with two, picking
  // one would be a guess, so the tab's resource is tried instead.
  const std::vector<std::string> gained = delivered_to_sids(gains);
  if (gained.size() == 1) {
    ai_threads_job_patch(jobs, job_id, {{"sid", gained.front()}});
    co_return;
  }

  std::string ai = row_text(*job, "type");
  if (ai.empty()) ai = "claude";
  const std::optional<json> census = co_await base::within(census_limit, run_census(std::move(refresh), intent));
  std::string res;
  if (census) {
    // Only a census that reports ok may enter the cache, but the tab is looked up in whatever came
    // back. No census at all leaves `res` empty, and the label is then dropped.
    if (census->is_object() && census->value("ok", json()) == json(true)) ai_threads_cache_put(cache, *census, clock);
    res = tab_resource(*census, tid, ai);
  }
  // A resource of "new" is treated like an empty one, so no label is bound to it.
  if (!res.empty() && res != "new") {
    // Staged before the job's own fields are emptied, so the name is held in at least one place
    // all the way through. The label is dated by the job's start, or by now when the job has no
    // start time.
    staged_label_stage(StagedLabel{.key = ai_new_uuid(),
                                   .ai = ai,
                                   .name = name,
                                   .tags = tags,
                                   .res = res,
                                   .created_ms = job_unsigned(*job, "started_ms").value_or(clock.unix_ms())});
    ai_threads_job_patch(jobs, job_id, {{"stage_name", ""}, {"stage_tags", json::array()}, {"label_waits_for_tab", res}});
    base::log("[ai-threads] job {}: name '{}' / tags {} wait for the conversation in its own tab {}", job_id, name,
              base::debug_form(tags), res);
    co_return;
  }
  ai_threads_job_patch(jobs, job_id, {{"stage_name", ""},
                                      {"stage_tags", json::array()},
                                      {"label_dropped",
                                 "the job's tab could not be identified by resource, so the name was not guessed onto "
                                 "any tab"}});
  base::log("[ai-threads] job {}: name '{}' dropped, tab {} has no resource identity", job_id, name, tid);
}

}  // namespace td::ai
