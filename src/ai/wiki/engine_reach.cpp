#include "ai/wiki/engine_reach.h"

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

base::Slot<TargetedInjector>& targeted_injector() {
  static base::Slot<TargetedInjector> slot(
      base::unavailable,
      TargetedInjector{.inject = [](std::optional<std::string>, std::string, std::string, bool,
                                    bool) -> boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> {
        co_return std::unexpected(Refusal{RefusalCode::engine_unavailable, std::string(base::kNotAvailable)});
      }});
  return slot;
}
TD_LIST_SLOT(ai, targeted_injector);

base::Slot<CensusRefresher>& census_refresher() {
  static base::Slot<CensusRefresher> slot(
      base::unavailable, CensusRefresher{.refresh = []() -> boost::asio::awaitable<void> { co_return; }});
  return slot;
}
TD_LIST_SLOT(ai, census_refresher);

}  // namespace td::ai
