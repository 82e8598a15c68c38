// A sid turned into its tab, and a close request into one tab, over recorded censuses fed in place
// of the live one: aliases followed, claimants reported, refused censuses, the cache left behind.

#include "ai/census/census.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/ai/job_state/claude_session_records.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/shared_stores.h"
#include "core/ai/thread_cache.h"
#include "base/tasks.h"
#include "support/run_on_tasks.h"
#include "support/test_clock.h"
#include "support/fresh_stores.h"

namespace td::ai {
namespace {

using nlohmann::json;

using td::test::run_on_tasks;

json row(std::string tid, std::string label, json extra = json::object()) {
  json r = {{"tid", tid}, {"label", label}, {"type", "claude"}};
  r.update(extra);
  return r;
}

json census(json threads) { return {{"ok", true}, {"groups", json::array({{{"threads", std::move(threads)}}})}}; }

class SidResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    td::test::fresh_sid_aliases();
    td::test::fresh_shared_stores();
    td::test::fresh_claude_sessions();
    td::test::fresh_thread_cache();
  }
  void TearDown() override {
    td::test::fresh_sid_aliases();
    td::test::fresh_thread_cache();
  }
  // Every lookup runs a census of its own: the recorded answer, counted.
  CensusRun feed(json answer) {
    return CensusRun{[this, answer](CensusContext, CensusLimits) -> boost::asio::awaitable<json> {
      ++censuses_;
      co_return answer;
    }};
  }
  int censuses_ = 0;
  ThreadCacheStores cache_;  // the close's own cache, apart from the process's
  td::test::TestClock clock_{td::test::TestClock::Mode::manual};  // what the close stamps it on
};

TEST_F(SidResolutionTest, ResolvesThroughAliasesAndReportsClaimants) {
  const json tabs =
      census({row("g0t0", "Same", {{"sid", "s1"}, {"ai_title", "Fixing"}}), row("g0t1", "Same", {{"sid", "s1"}}),
              row("g0t2", "Kept", {{"sid", "new-id"}, {"sid_source", "hook"}})});
  const auto fake = feed(tabs);
  // Two tabs carry s1: the first in census order answers, with its look-alike claimants.
  EXPECT_EQ(run_on_tasks(ai_threads_resolve_sid_contested(fake, process_sid_aliases(), "s1")), (SidLookup{"g0t0", "Fixing", {"Same", "Same"}}));
  EXPECT_EQ(run_on_tasks(ai_threads_resolve_sid(fake, process_sid_aliases(), "s1")),
            std::make_optional(std::make_pair(std::string("g0t0"), std::string("Fixing"))));
  // A conversation resumed under a new id: the recorded old id resolves to the tab carrying it.
  note_sid_replaced("new-id", "old-id");
  EXPECT_EQ(run_on_tasks(ai_threads_resolve_sid(fake, process_sid_aliases(), "old-id"))->first, "g0t2");
  EXPECT_EQ(run_on_tasks(ai_threads_resolve_sid(fake, process_sid_aliases(), "nobody")), std::nullopt);
  EXPECT_EQ(censuses_, 4);  // always fresh
}

// A caller's own map is the one its lookups fall back on: neither the program's nor another
// caller's knows of it.
TEST_F(SidResolutionTest, TheCallersAliasMapIsTheOneFollowed) {
  // The tab still carries the sid its conversation had before it was resumed under a new one.
  const auto fake = feed(census({row("g0t2", "Kept", {{"sid", "s-before"}, {"sid_source", "hook"}})}));
  base::Guarded<SidAliasMap> own;
  own.value["s-after"] = {"s-before"};
  EXPECT_EQ(run_on_tasks(ai_threads_resolve_sid(fake, own, "s-after")),
            std::make_optional(std::make_pair(std::string("g0t2"), std::string("Kept"))));
  EXPECT_EQ(run_on_tasks(ai_threads_resolve_sid(fake, process_sid_aliases(), "s-after")), std::nullopt);
  // Another caller's map, which records nothing, finds nothing either.
  base::Guarded<SidAliasMap> other;
  EXPECT_EQ(run_on_tasks(ai_threads_resolve_sid(fake, other, "s-after")), std::nullopt);
}

TEST_F(SidResolutionTest, RefusedOrEmptyCensusResolvesNothing) {
  for (const json& answer : {json{{"ok", false}, {"error", "AI Threads is not active"}}, json{{"ok", true}}, json()}) {
    const auto fake = feed(answer);
    EXPECT_EQ(run_on_tasks(ai_threads_resolve_sid_contested(fake, process_sid_aliases(), "s1")), std::nullopt) << answer.dump();
  }
}

TEST_F(SidResolutionTest, CloseRequestsResolveOverAFreshCensus) {
  const json tabs = census({row("g0t0", "Fix build", {{"sid", "s-old"}, {"res", "file:///a"}}),
                            row("g0t1", "Review", {{"sid", "s2"}, {"res", "file:///b"}}),
                            row("g0t2", "Review", {{"res", "file:///c"}})});
  const auto fake = feed(tabs);

  // Nothing named: refused without a census.
  EXPECT_EQ(run_on_tasks(ai_threads_resolve_close(fake, cache_, clock_, " ", std::nullopt, "x", std::nullopt)),
            CloseGate{CloseRefusal{CloseMissing{}}});
  EXPECT_EQ(censuses_, 0);

  // A newer sid closes the tab still carrying the older one; the census becomes the cache.
  note_sid_replaced("s-old", "s-new");
  EXPECT_EQ(run_on_tasks(ai_threads_resolve_close(fake, cache_, clock_, " s-new ", std::nullopt, std::nullopt, std::nullopt)),
            (CloseGate{CloseTarget{"g0t0", "s-old", "Fix build", "file:///a", "claude", "sid", false}}));
  const auto cached = ai_threads_cache_get(cache_, std::chrono::hours(1), clock_);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->value("groups", json()), tabs["groups"]);
  EXPECT_EQ(cached->at("cache_age_ms"), 0u);  // stamped on the clock the close was handed
  EXPECT_FALSE(ai_threads_cache_get(td::ai::process_thread_cache(), std::chrono::hours(1), clock_)) << "the caller's cache, not the process's";

  // An unproven sid with a look-alike of the same kind is refused before the gate.
  EXPECT_EQ(run_on_tasks(ai_threads_resolve_close(fake, cache_, clock_, "s2", std::nullopt, std::nullopt, std::nullopt)),
            (CloseGate{CloseRefusal{CloseContested{{"Review", "Review"}}}}));
  // By tid alone.
  EXPECT_EQ(run_on_tasks(ai_threads_resolve_close(fake, cache_, clock_, std::nullopt, "g0t2", "review", std::nullopt)),
            (CloseGate{CloseTarget{"g0t2", "", "Review", "file:///c", "claude", "tid", false}}));
}

TEST_F(SidResolutionTest, ACensusThatDidNotAnswerRefusesTheClose) {
  struct Case {
    json answer;
    std::string error;
  };
  for (const Case& c :
       std::vector<Case>{{json{{"ok", false}, {"error", "workbench not rendered"}}, "workbench not rendered"},
                         {json{{"ok", false}, {"error", ""}}, ""},
                         {json{{"ok", false}, {"error", 5}}, "the tab census did not answer"},
                         {json(), "the tab census did not answer"}}) {
    const auto fake = feed(c.answer);
    EXPECT_EQ(run_on_tasks(ai_threads_resolve_close(fake, cache_, clock_, "s1", std::nullopt, std::nullopt, std::nullopt)),
              CloseGate{CloseRefusal{CloseNoCensus{c.error}}});
  }
}

}  // namespace
}  // namespace td::ai
