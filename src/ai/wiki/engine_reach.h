#pragma once

// What the wiki's issue delivery, monitor and routes reach of the census engine, which sits above
// them: the session id turned into its tab, the content-targeted typing into a thread's chat box
// and the undelayed background census. Each answers as a build without the engine would until
// entry/services.cpp puts the engine's own here.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "core/ai/refusal.h"

namespace td::ai {

// ai_threads_resolve_sid (ai/census/census.h): the tab (tid, title) that shows the
// session, over a fresh census; none until it is put here.
struct SidResolver {
  std::function<boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>>(std::string sid)> resolve;
};
base::Slot<SidResolver>& sid_resolver();

// ai_threads_inject_targeted (ai/inject/typist.h): the typing's record (`ok` false where
// the chat box refused it), or why nothing was typed; refused as not available in this build until
// it is put here.
struct TargetedInjector {
  std::function<boost::asio::awaitable<std::expected<nlohmann::json, Refusal>>(
      std::optional<std::string> tid, std::string key, std::string text, bool submit, bool allow_focus)>
      inject;
};
base::Slot<TargetedInjector>& targeted_injector();

// census_refresh without a delay (ai/census/census_refresh.h), after a change to a thread's queue:
// nothing runs, and the thread list waits for its next census, until it is put here.
struct CensusRefresher {
  std::function<boost::asio::awaitable<void>()> refresh;
};
base::Slot<CensusRefresher>& census_refresher();

}  // namespace td::ai
