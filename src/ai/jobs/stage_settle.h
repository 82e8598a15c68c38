#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/census_refresh.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/thread_cache.h"

// The staged name and tags of a new thread once its tab is open: written to the one conversation
// whose transcript gained the prompt, else bound to the tab's resource for the census to attach,
// else given up (never guessed onto a tab).

namespace td::ai {

inline constexpr std::chrono::seconds kSettleCensusLimit{15};

// `gains`: the transcript records that gained the prompt (null when there are none). The census
// is the background census of `refresh`, with the AI-threads intent when `intent` (the settle of a
// job a control request started). The job is read and changed in `jobs`; a census that succeeded
// is left in `cache`.
boost::asio::awaitable<void> ai_job_stage_settle(base::Guarded<JobTable>& jobs, ThreadCacheStores& cache,
                                                 const base::Clock& clock, CensusRefreshSource refresh, std::string job_id, std::string tid,
                                                 nlohmann::json gains,
                                                 std::chrono::milliseconds census_limit = kSettleCensusLimit,
                                                 bool intent = false);

}  // namespace td::ai
