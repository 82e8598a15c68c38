// The slots through which the libraries below the census (the wiki's issue delivery and monitor)
// reach it. They are compiled into td_ai, which every library links; the engine installs the real
// ones from entry/services.cpp. Until then each answers as a build without the engine would.

#include <nlohmann/json.hpp>

#include "ai/census/census_refresh.h"
#include "ai/census/sid_resolution.h"
#include "base/module_info.h"

namespace td::ai {

namespace {

using Tab = std::pair<std::string, std::string>;

}  // namespace

base::Slot<SidResolver>& sid_resolver() {
  static base::Slot<SidResolver> slot(
      base::unavailable,
      SidResolver{.resolve = [](std::string) -> boost::asio::awaitable<std::optional<Tab>> { co_return std::nullopt; }});
  return slot;
}
TD_LIST_SLOT(ai, sid_resolver);

base::Slot<CensusRefresher>& census_refresher() {
  static base::Slot<CensusRefresher> slot(
      base::unavailable, CensusRefresher{.refresh = []() -> boost::asio::awaitable<void> { co_return; }});
  return slot;
}
TD_LIST_SLOT(ai, census_refresher);

}  // namespace td::ai
