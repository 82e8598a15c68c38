#include "ai/census/census_refresh.h"

#include "ai/census/census.h"
#include "core/ai/thread_cache.h"
#include "base/tasks.h"

namespace td::ai {
namespace {

boost::asio::awaitable<nlohmann::json> background_census() { return ai_threads_census(CensusContext{}); }
boost::asio::awaitable<nlohmann::json> requested_census() { return ai_threads_census(CensusContext{.intent = true}); }

}  // namespace

base::Slot<CensusRefreshSource>& census_refresh_source() {
  static base::Slot<CensusRefreshSource> slot(
      std::make_shared<const CensusRefreshSource>(CensusRefreshSource{&background_census, &requested_census}));
  return slot;
}
TD_LIST_SLOT(ai, census_refresh_source);

boost::asio::awaitable<void> census_refresh(std::chrono::milliseconds delay) {
  if (delay.count() > 0) co_await base::sleep_for(delay);
  const auto source = census_refresh_source().get();
  const nlohmann::json tree = co_await source->census();
  if (tree.is_object() && tree.value("ok", nlohmann::json()) == nlohmann::json(true)) ai_threads_cache_put(tree);
}

void census_refresh_task(std::chrono::milliseconds delay) { base::spawn_task("census-refresh", census_refresh(delay)); }

}  // namespace td::ai
