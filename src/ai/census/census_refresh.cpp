#include "ai/census/census_refresh.h"

#include "ai/census/census.h"
#include "core/ai/thread_cache.h"
#include "base/tasks.h"

namespace td::ai {

boost::asio::awaitable<nlohmann::json> background_thread_census() { return program_census(CensusContext{}); }
boost::asio::awaitable<nlohmann::json> requested_thread_census() {
  return program_census(CensusContext{.intent = true});
}

boost::asio::awaitable<void> census_refresh(CensusRefreshSource source, base::Clock& clock,
                                            std::chrono::milliseconds delay) {
  if (delay.count() > 0) co_await clock.sleep_for(delay);
  const nlohmann::json tree = co_await source.census();
  if (tree.is_object() && tree.value("ok", nlohmann::json()) == nlohmann::json(true)) ai_threads_cache_put(tree);
}

void census_refresh_task(CensusRefreshSource source, base::Clock& clock, std::chrono::milliseconds delay) {
  base::spawn_task("census-refresh", census_refresh(std::move(source), clock, delay));
}

}  // namespace td::ai
