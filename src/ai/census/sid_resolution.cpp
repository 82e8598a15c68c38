#include "ai/census/sid_resolution.h"

#include "ai/census/census.h"
#include "core/ai/thread_cache.h"
#include "base/text.h"

namespace td::ai {
namespace {

bool answered(const nlohmann::json& census) {
  return census.is_object() && census.value("ok", nlohmann::json()) == nlohmann::json(true);
}

}  // namespace

boost::asio::awaitable<std::optional<SidLookup>> ai_threads_resolve_sid_contested(CensusRun run,
                                                                                  base::Guarded<SidAliasMap>& aliases,
                                                                                  std::string sid,
                                                                                  CensusContext context) {
  const nlohmann::json census = co_await run.run(context, CensusLimits{});
  // A refused census, or one without groups, carries no tab.
  if (!census.is_object() || !census.contains("groups")) co_return std::nullopt;
  co_return resolve_sid_with_aliases(census, sid, aliases);
}

boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> ai_threads_resolve_sid(
    CensusRun census, base::Guarded<SidAliasMap>& aliases, std::string sid, CensusContext context) {
  auto found = co_await ai_threads_resolve_sid_contested(std::move(census), aliases, std::move(sid), context);
  if (!found) co_return std::nullopt;
  co_return std::make_pair(std::move(found->tid), std::move(found->title));
}

boost::asio::awaitable<CloseGate> ai_threads_resolve_close(CensusRun run, ThreadCacheStores& cache,
                                                           const base::Clock& clock,
                                                           std::optional<std::string> sid,
                                                           std::optional<std::string> tid,
                                                           std::optional<std::string> label,
                                                           std::optional<std::string> res, CensusContext context) {
  const std::string wanted_sid(base::trim_white_space(sid.value_or("")));
  if (wanted_sid.empty() && base::trim_white_space(tid.value_or("")).empty()) co_return CloseRefusal{CloseMissing{}};

  const nlohmann::json census = co_await run.run(context, CensusLimits{});
  if (!answered(census)) {
    const auto error = census.is_object() ? census.find("error") : census.end();
    const bool text = census.is_object() && error != census.end() && error->is_string();
    co_return CloseRefusal{CloseNoCensus{text ? error->get<std::string>() : std::string(kCensusNoAnswer)}};
  }
  ai_threads_cache_put(cache, census, clock);

  std::vector<std::string> ids;
  if (!wanted_sid.empty()) {
    // A look-alike tab of the same kind may hold the conversation as well: refuse before the gate.
    if (const auto found = resolve_sid_with_aliases(census, wanted_sid); found && !found->claimants.empty()) {
      co_return CloseRefusal{CloseContested{found->claimants}};
    }
    ids = sid_alias_family(wanted_sid);
  }
  co_return gate_close_target(census, ids, tid, label, res);
}

}  // namespace td::ai
