#pragma once

// A session id (sid) turned into the editor tab that shows its conversation, over a fresh census:
// the plain form for callers that only need the tab, the contested form for callers that decide
// themselves what other claimants mean. And the close request turned into one exact tab.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "ai/census/census.h"
#include "core/ai/sid_gates.h"
#include "core/ai/sid_lookup.h"
#include "core/ai/thread_cache.h"

namespace td::ai {

// The row carrying the sid (or, failing that, one of the sids it replaced, as recorded in
// `aliases`, the caller's map, which must outlive the call), with the claimants the lookup found;
// nothing when no tab carries it or the census was refused. Each lookup runs a census of its own on
// `census`: always fresh, never the cached tree, with the caller's intent and gate.
boost::asio::awaitable<std::optional<SidLookup>> ai_threads_resolve_sid_contested(CensusRun census,
                                                                                  base::Guarded<SidAliasMap>& aliases,
                                                                                  std::string sid,
                                                                                  CensusContext context = {});
// The same without the claimants: (tid, title).
boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> ai_threads_resolve_sid(
    CensusRun census, base::Guarded<SidAliasMap>& aliases, std::string sid, CensusContext context = {});

inline constexpr std::string_view kCensusNoAnswer = "the tab census did not answer";

// The tab a close request names, over a fresh census on `census` that is also stored in `cache`
// (the caller's thread cache, which must outlive the call), stamped on `clock`.
boost::asio::awaitable<CloseGate> ai_threads_resolve_close(CensusRun census, ThreadCacheStores& cache,
                                                           const base::Clock& clock,
                                                           std::optional<std::string> sid,
                                                           std::optional<std::string> tid,
                                                           std::optional<std::string> label,
                                                           std::optional<std::string> res, CensusContext context = {});

}  // namespace td::ai
