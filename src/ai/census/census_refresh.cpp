#include "ai/census/census_refresh.h"

#include "ai/census/census.h"
#include "core/ai/thread_cache.h"
#include "base/tasks.h"

namespace td::ai {

CensusRefreshSource census_refresh_of(CensusRun run, ThreadCacheStores& cache) {
  return {.cache = cache,
          .census = [run] { return run.run(CensusContext{}, {}); },
          .census_with_intent = [run] { return run.run(CensusContext{.intent = true}, {}); }};
}

boost::asio::awaitable<void> census_refresh(CensusRefreshSource source, base::Clock& clock,
                                            std::chrono::milliseconds delay) {
  if (delay.count() > 0) co_await clock.sleep_for(delay);
  const nlohmann::json tree = co_await source.census();
  if (tree.is_object() && tree.value("ok", nlohmann::json()) == nlohmann::json(true)) ai_threads_cache_put(source.cache, tree, clock);
}

void census_refresh_task(CensusRefreshSource source, base::Clock& clock, std::chrono::milliseconds delay) {
  base::spawn_task("census-refresh", census_refresh(std::move(source), clock, delay));
}

}  // namespace td::ai
