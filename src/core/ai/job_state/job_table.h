#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/guarded.h"
#include "core/ai/refusal.h"
#include "core/ai/shared_stores.h"
#include "core/ai/thread_stores.h"

// The prompt jobs: one JSON record (the PromptJob) per prompt a caller sends into an AI
// conversation, from its first millisecond to the end of the process, in one in-memory table.
// Every part that moves a job does it by merging members into the record; callers follow it
// through the status answer. Members keep ascending key order (nlohmann's object is a sorted map).
// Finished jobs are kept only up to a bound, oldest finished first; running jobs always stay.

namespace td::ai {

struct JobTable;

// Finished jobs kept; past this the job that finished first is dropped.
inline constexpr std::size_t kFinishedJobsKept = 200;

// The jobs, the hook registry and the session records read the wall clock as Unix milliseconds
// (0 before 1970) from the clock their caller hands in: the one the prompt's delivery waits on.
// clock's now - earlier, floored at 0.
std::uint64_t ms_since(const base::Clock& clock, std::uint64_t earlier);

// A random version-4 UUID as lowercase hyphenated text.
std::string ai_new_uuid();

// A member that is a non-negative JSON integer (times and counts in job records); nothing otherwise.
std::optional<std::uint64_t> job_unsigned(const nlohmann::json& object, const char* name);

// The id of the job a run-prompt request opens: its `job` when that is non-empty text, else a
// fresh UUID (an empty `job` would name a job nobody can ask for).
std::string prompt_job_id(const nlohmann::json& body);

// Registers a new job for the request body; an id already in the table keeps its record.
void ai_job_open(base::Guarded<JobTable>& table, const base::Clock& clock, const std::string& id,
                 const nlohmann::json& body);
// Merges the patch's members into the job (a patch that is not an object merges nothing), pins
// its tab and writes a staged name and tags that became due; an unknown id changes nothing.
void ai_threads_job_patch(base::Guarded<JobTable>& table, const std::string& id, const nlohmann::json& patch);
// The same, only while the job's `state` is one of `states`, checked and merged in one step (a
// waiter parks a job without overwriting a state a hook set meanwhile). True when merged.
bool ai_threads_job_patch_if(base::Guarded<JobTable>& table, const std::string& id, const nlohmann::json& patch,
                             std::initializer_list<std::string_view> states);
// Finishes the job with its final state word: `state`, `done_ms` and `result` (the answer, with
// `job` added when missing and `state` set). Returns the answer as completed.
nlohmann::json ai_job_done(base::Guarded<JobTable>& table, const base::Clock& clock, const std::string& id,
                           const std::string& state, nlohmann::json answer);
// The same, only while the job's `state` is one of `states`, checked and finished in one step (a
// hook that moved the job meanwhile wins). True when finished.
bool ai_job_done_if(base::Guarded<JobTable>& table, const base::Clock& clock, const std::string& id,
                    const std::string& state, nlohmann::json answer, std::initializer_list<std::string_view> states);
// A copy of the job; none for an unknown id.
std::optional<nlohmann::json> ai_threads_backend_job(base::Guarded<JobTable>& table, const std::string& id);
// Every prompt job, whole, by job id; copies in the map's order.
std::vector<nlohmann::json> ai_threads_backend_jobs(base::Guarded<JobTable>& table);
void set_ai_threads_backend_job(base::Guarded<JobTable>& table, const std::string& id, nlohmann::json job);
// Records the job's tab (`res`) against its session (`sid`) and AI kind among the resume pins of
// `stores`.
void pin_job_tab(SharedStores& stores, const nlohmann::json& job);

// The fixed text that documents the state words.
std::string_view ai_job_state_hint();
bool job_state_terminal(std::string_view state);
// The answer of the status read: `query` is the raw query text ("job=<id>" selects one job); the
// refusal when no job has the id.
std::expected<nlohmann::json, Refusal> prompt_job_status(base::Guarded<JobTable>& table, const base::Clock& clock,
                                                         std::string_view query);

// The table under its lock, for the hook operations that look a job up and move it in one step.
// `work` must not wait for anything nor take the hook-session or Claude-session locks.
using JobMap = std::map<std::string, nlohmann::json>;
void with_job_table(base::Guarded<JobTable>& table, const std::function<void(JobMap&)>& work);
// The text `sid` of every job: sessions already followed.
std::vector<std::string> claimed_session_ids(base::Guarded<JobTable>& table);

// The table itself: the jobs, and the finished ones in the order they finished (for dropping the
// oldest past the bound). The program makes one and hands it to every owner that reads or moves
// jobs (the delivery, the hook intake, the status and tab reads); a test makes its own.
// A change of a job that names its tab and session pins the tab among `pins`' resume pins, and
// one that makes its staged name or tags due writes them into `labels`' folder: the stores the
// census reads them back from, handed in when the table is made.
struct JobTable {
  JobTable(SharedStores& pins, ThreadStoreFiles labels) : pins(pins), labels(std::move(labels)) {}

  JobMap jobs;
  std::deque<std::string> finished;
  std::set<std::string> finished_set;
  SharedStores& pins;
  const ThreadStoreFiles labels;
};

}  // namespace td::ai
