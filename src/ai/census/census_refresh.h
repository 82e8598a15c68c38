#pragma once

// The follow-up of the control routes that change what a thread shows (its tags, name or
// repository link): once the route has answered, a background census refreshes the cached thread
// tree so that the panel shows the change without waiting for the sweeper. The caller waits for
// nothing, and the task reports nothing back.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "base/clock.h"

namespace td::ai {

// The census the task runs, handed in at the owner's construction: entry hands the program's, a
// test one that scripts its answers.
struct CensusRefreshSource {
  // The thread cache a census that succeeded is stored in: entry hands the program's, a test its
  // own or the one its other owners read.
  ThreadCacheStores& cache;
  // The plain census of a task of its own, started outside any request: it carries no intent, so
  // while AI Threads is parked it is refused.
  std::function<boost::asio::awaitable<nlohmann::json>()> census;
  // For a task a control request started, with the request's AI-threads intent.
  std::function<boost::asio::awaitable<nlohmann::json>()> census_with_intent;
};
// The two censuses of `run`, without intent and with the request's, stored in `cache`.
CensusRefreshSource census_refresh_of(CensusRun run, ThreadCacheStores& cache);

// Sleeps `delay` on `clock`, runs the source's census and stores its answer in the source's thread
// cache when its `ok` is true; a refused or failed census leaves the cache as it was.
boost::asio::awaitable<void> census_refresh(CensusRefreshSource source, base::Clock& clock,
                                            std::chrono::milliseconds delay);
// Starts that as a background task and returns at once.
void census_refresh_task(CensusRefreshSource source, base::Clock& clock,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0));

}  // namespace td::ai
