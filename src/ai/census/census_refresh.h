#pragma once

// The follow-up of the control routes that change what a thread shows (its tags, name or
// repository link): once the route has answered, a background census refreshes the cached thread
// tree so that the panel shows the change without waiting for the sweeper. The caller waits for
// nothing, and the task reports nothing back.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace td::ai {

// The plain census of a task of its own, started outside any request: it carries no intent, so
// while AI Threads is parked it is refused.
boost::asio::awaitable<nlohmann::json> background_thread_census();
// The same census for a task a control request started, with the request's AI-threads intent.
boost::asio::awaitable<nlohmann::json> requested_thread_census();

// The census the task runs: the program's by default; the owners that refresh hold one, and a
// test hands them one that scripts its answers.
struct CensusRefreshSource {
  std::function<boost::asio::awaitable<nlohmann::json>()> census = background_thread_census;
  // For a task a control request started; without one the plain census runs.
  std::function<boost::asio::awaitable<nlohmann::json>()> census_with_intent = requested_thread_census;
};

// Sleeps `delay` on `clock`, runs the source's census and stores its answer in the thread cache
// when its `ok` is true; a refused or failed census leaves the cache as it was.
boost::asio::awaitable<void> census_refresh(CensusRefreshSource source, base::Clock& clock,
                                            std::chrono::milliseconds delay);
// Starts that as a background task and returns at once.
void census_refresh_task(CensusRefreshSource source, base::Clock& clock,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0));

}  // namespace td::ai
