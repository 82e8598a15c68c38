#pragma once

// The census the DOM-event intake starts, for the tests whose subject it is not: its settle
// passes at once and the census refresh's source answers that it could not run, so the cached
// tree stays the test's own. On the way out the census tasks already started end first, so that
// none of them reaches the real census.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/census_refresh.h"
#include "ai/mirror/dom_intake.h"
#include "base/slot.h"
#include "base/tasks.h"

namespace td::ai::testing {

class QuietIntakeCensus {
 public:
  QuietIntakeCensus() = default;
  QuietIntakeCensus(const QuietIntakeCensus&) = delete;
  QuietIntakeCensus& operator=(const QuietIntakeCensus&) = delete;
  ~QuietIntakeCensus() { base::wait_for_spawned_tasks(std::chrono::seconds(10)); }

 private:
  base::ScopedInstall<DomIntakeTiming> timing_{
      dom_intake_timing(), [](DomIntakeTiming& timing) {
        timing.sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
      }};
  base::ScopedInstall<CensusRefreshSource> source_{
      census_refresh_source(), [](CensusRefreshSource& source) {
        source.census = []() -> boost::asio::awaitable<nlohmann::json> {
          co_return nlohmann::json{{"ok", false}, {"error", "not in this test"}};
        };
      }};
};

}  // namespace td::ai::testing
