// The DOM-event drain with the real in-page listeners on the editor rig: the census's listeners
// in the workbench and the chat web views queue what the user does, and drain polls hand it to
// the intake, which numbers it into the ring and rebuilds the cached tree from the tab strip.

#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/census/census_refresh.h"
#include "ai/census/page_listeners.h"
#include "ai/mirror/dom_intake.h"
#include "base/clock.h"
#include "ai/mirror/event_drain.h"
#include "core/ai/thread_cache.h"
#include "base/tasks.h"
#include "rig/editor_rig.h"
#include "rig/rig_calls.h"
#include "support/fresh_stores.h"
#include "support/slot_census.h"
#include "support/installed_frame_bus.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kDrainRigRegistered = (EditorRig::shared(), true);

class DrainRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    td::test::fresh_thread_cache();
  }
  // The census tasks the intake started end before the intake goes; their page scripts need the
  // main loop turning.
  void TearDown() override { rig().wait_until([] { return base::wait_for_spawned_tasks(0ms); }, 30s); }

  // Listeners an earlier test of this process attached in the workbench page stay there and have
  // queued the reset's closes and this test's opens: drained by an intake of their own, they stay
  // out of the tree the census made and out of this test's numbering.
  void drain_earlier_listeners() {
    auto no_census = []() -> boost::asio::awaitable<json> { co_return json{{"ok", false}, {"error", "not in this test"}}; };
    DomIntake earlier{{.clock = base::system_clock(), .cache = td::ai::process_thread_cache(),
                       .refresh = CensusRefreshSource{.cache = td::ai::process_thread_cache(), .census = no_census, .census_with_intent = no_census}}};
    ASSERT_TRUE(rig().wait_until([&] { return test::run_on_rig(rig(), ai_threads_drain_poll(td::test::installed_frame_bus(), earlier), 30s) == 0; }, 30s));
    ASSERT_TRUE(rig().wait_until([] { return base::wait_for_spawned_tasks(0ms); }, 60s));
    // Their events went into the ring, which is the process's.
    td::test::fresh_thread_cache();
  }
  static EditorRig& rig() { return EditorRig::shared(); }

  static std::vector<json> ring_of(const std::string& name) {
    std::vector<json> kept;
    for (const auto& event : ai_threads_dom_events(td::ai::process_thread_cache())) {
      if (event.is_object() && event.value("event", "") == name) kept.push_back(event);
    }
    return kept;
  }
  // Drain polls until the ring holds an event of that name.
  bool drained(const std::string& name) {
    return rig().wait_until(
        [&] {
          test::run_on_rig(rig(), ai_threads_drain_poll(td::test::installed_frame_bus(), intake_), 30s);
          return !ring_of(name).empty();
        },
        30s);
  }

  // The censuses the intake started, counted where the census refresh's source runs them; each
  // answers that it could not run, so the tree stays what the listeners made of it.
  struct Censuses {
    std::mutex mutex;
    int runs = 0;
  };
  std::shared_ptr<Censuses> censuses_ = std::make_shared<Censuses>();
  int census_runs() const {
    std::lock_guard lock(censuses_->mutex);
    return censuses_->runs;
  }
  // The program's intake on the real clock, a fresh one per test (its numbering starts at 1).
  DomIntake intake_{{.clock = base::system_clock(), .cache = td::ai::process_thread_cache(),
                     .refresh = CensusRefreshSource{.cache = td::ai::process_thread_cache(), .census = [c = censuses_]() -> boost::asio::awaitable<json> {
                       {
                         std::lock_guard lock(c->mutex);
                         ++c->runs;
                       }
                       co_return json{{"ok", false}, {"error", "not in this test"}};
                     },
                                                    .census_with_intent = {}}}};
};

TEST_F(DrainRigTest, ANewTabReachesTheRingAndTheTreeThroughTheListeners) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("codex", 1));
  json record;
  ASSERT_TRUE(rig().wait_until(
      [&] {
        record = test::run_on_rig(rig(), td::test::slot_census({.intent = true}), 60s);
        return record.value("ok", false) && record["groups"].size() == 2 && record["groups"][1]["threads"].size() == 1;
      },
      60s))
      << record.dump();
  test::run_on_rig(rig(), ai_threads_attach_listeners_pass(*td::test::frame_bus_slot().get()), 60s);
  ASSERT_NO_FATAL_FAILURE(drain_earlier_listeners());
  ai_threads_cache_put(td::ai::process_thread_cache(), record, base::system_clock());
  ASSERT_TRUE(rig().wait_until([this] { return test::run_on_rig(rig(), ai_threads_drain_poll(td::test::installed_frame_bus(), intake_), 30s) == 0; }, 30s));
  const json claude_row = record["groups"][0]["threads"][0];

  TD_ASSERT_RIG_STEP(rig().open_agent("kimi", 0));
  ASSERT_TRUE(drained("tab_opened"));
  json opened = ring_of("tab_opened").front();
  EXPECT_EQ(opened["seq"], 1);
  EXPECT_TRUE(opened["received_ms"].is_number_unsigned());
  EXPECT_TRUE(opened["label"].is_string());

  // The tab strip's snapshot follows: the rows that were there keep what the census found, and the
  // new tab, which has none yet, asks for a census.
  ASSERT_TRUE(rig().wait_until(
      [&] {
        test::run_on_rig(rig(), ai_threads_drain_poll(td::test::installed_frame_bus(), intake_), 30s);
        json tree = ai_threads_cache_get(td::ai::process_thread_cache(), 1h, base::system_clock()).value_or(json::object());
        return tree["groups"].size() == 2 && tree["groups"][0]["threads"].size() == 1 &&
               tree["groups"][0]["threads"][0].value("active", true) == false;
      },
      30s))
      << ai_threads_cache_get(td::ai::process_thread_cache(), 1h, base::system_clock()).value_or(json()).dump();
  json tree = *ai_threads_cache_get(td::ai::process_thread_cache(), 1h, base::system_clock());
  EXPECT_EQ(tree["groups"][0]["threads"][0]["type"], "claude");
  EXPECT_EQ(tree["groups"][0]["threads"][0]["res"], claude_row["res"]);
  EXPECT_EQ(tree["groups"][0]["threads"][0]["wv"], claude_row["wv"]);
  EXPECT_EQ(tree["groups"][1]["threads"][0]["type"], "codex");
  EXPECT_TRUE(rig().wait_until([&] { return census_runs() > 0; }, 30s));
}

}  // namespace
}  // namespace td::ai
