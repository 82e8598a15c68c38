#pragma once

// The follow-up of the control routes that change what a thread shows (its tags, name or
// repository link): once the route has answered, a background census refreshes the cached thread
// tree so that the panel shows the change without waiting for the sweeper. The caller waits for
// nothing, and the task reports nothing back.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"

namespace td::ai {

// The census the task runs; a test puts a fake here. The task is a task of its own, started
// outside the request, so it carries no intent: while AI Threads is parked it is refused.
struct CensusRefreshSource {
  std::function<boost::asio::awaitable<nlohmann::json>()> census;
  // The same census for a task a control request started, which carries the request's AI-threads
  // intent; without one the plain census runs.
  std::function<boost::asio::awaitable<nlohmann::json>()> census_with_intent;
};
base::Slot<CensusRefreshSource>& census_refresh_source();

// Sleeps `delay`, runs the census and stores its answer in the thread cache when its `ok` is true;
// a refused or failed census leaves the cache as it was.
boost::asio::awaitable<void> census_refresh(std::chrono::milliseconds delay);

// Starts census_refresh as a background task and returns at once.
void census_refresh_task(std::chrono::milliseconds delay = std::chrono::milliseconds(0));

}  // namespace td::ai
