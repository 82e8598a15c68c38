#pragma once

// The DOM-event intake, for the tests whose subject it is not: its settle passes at once and the
// census it starts answers that it could not run, so the cached tree stays the test's own. On the
// way out the census tasks already started end first, so that none of them outlives the intake.

#include <chrono>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/census_refresh.h"
#include "ai/mirror/dom_intake.h"
#include "base/tasks.h"
#include "core/ai/thread_cache.h"
#include "support/slot_census.h"
#include "support/test_clock.h"
#include "webview/eval/frame_eval.h"

namespace td::ai::testing {

// A refresh whose plain census answers that it could not run, so the cached tree stays the test's
// own; the census a control request's task runs stays the one on the process's slots.
inline CensusRefreshSource refused_census_refresh() {
  return CensusRefreshSource{.cache = td::ai::process_thread_cache(), .census = []() -> boost::asio::awaitable<nlohmann::json> {
                               co_return nlohmann::json{{"ok", false}};
                             },
                             .census_with_intent = td::test::slot_census_refresh().census_with_intent};
}

class QuietIntakeCensus {
 public:
  QuietIntakeCensus() = default;
  // With the editor's frames its debugging route reads.
  explicit QuietIntakeCensus(webview::FrameBus frames) : frames_(std::move(frames)) {}
  QuietIntakeCensus(const QuietIntakeCensus&) = delete;
  QuietIntakeCensus& operator=(const QuietIntakeCensus&) = delete;
  ~QuietIntakeCensus() { base::wait_for_spawned_tasks(std::chrono::seconds(10)); }

  DomIntake& intake() { return intake_; }

 private:
  // The events' own times are the machine's: the wall clock starts at the machine's time.
  td::test::TestClock clock_{td::test::TestClock::Mode::skip, std::chrono::system_clock::now()};
  webview::FrameBus frames_{};
  DomIntake intake_{{.clock = clock_, .cache = td::ai::process_thread_cache(),
                     .refresh = CensusRefreshSource{.cache = td::ai::process_thread_cache(), .census = []() -> boost::asio::awaitable<nlohmann::json> {
                                                      co_return nlohmann::json{{"ok", false}, {"error", "not in this test"}};
                                                    },
                                                    .census_with_intent = {}},
                     .frames = frames_}};
};

}  // namespace td::ai::testing
