// The live conversation checks over chat views on a scripted frame bus, with the thread cache as
// the test stores it and a scripted census run: what counts as a mismatch, how the tid is found,
// and which census is trusted.

#include "ai/inject/typist.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/inject/scripts.h"
#include "core/ai/thread_cache.h"
#include "base/slot.h"
#include "support/gate_cases.h"
#include "support/editor_frames_bus.h"
#include "webview/eval/cdp_gate.h"
#include "webview/webview_test_support.h"
#include "support/test_clock.h"

namespace td::ai {
namespace {

using nlohmann::json;
using ::td::test::run_async;

struct Scripted {
  std::optional<std::string> shows;  // what the page script answers; nothing = evaluation failed
  json fresh = json::object();
  std::vector<std::string> evaluated;  // web view ids
  std::vector<std::string> scripts;
  std::vector<bool> permit_free;  // whether the page-access permit was free at each evaluation
  int censuses = 0;
};

class LiveChecksTest : public ::testing::Test {
 protected:
  std::shared_ptr<Scripted> s_ = std::make_shared<Scripted>();
  // The chat view whose id the live-conversation script carries answers with what it shows, as the
  // script's frame reader wraps it; nothing when its evaluation fails.
  test::EditorFramesBus frames_{[s = s_](const std::string& script) -> std::vector<json> {
    constexpr std::string_view kId = R"({"id":")";
    const std::size_t at = script.find(kId);
    if (at == std::string::npos || script.find(live_conversation_script_source()) == std::string::npos) return {};
    const std::size_t from = at + kId.size();
    s->evaluated.push_back(script.substr(from, script.find('"', from) - from));
    s->scripts.push_back(script);
    s->permit_free.push_back(webview::cdp_gate_permit_free());
    if (!s->shows) return {};
    if (s->shows->empty()) return {json("")};
    return {json{{"td_live", true}, {"conv", *s->shows}}};
  }};
  // The census the lookup is handed answers the test's fresh census and counts its runs.
  const CensusRun census_{.run = [s = s_](CensusContext, CensusLimits) -> boost::asio::awaitable<json> {
    ++s->censuses;
    co_return s->fresh;
  }};

  // The chat views' frames its collections learn.
  CtxRoutes routes_;

  // The lookup's own thread cache, aged on a clock the test moves.
  ThreadCacheStores cache_;
  test::TestClock clock_{test::TestClock::Mode::manual};
};

TEST_F(LiveChecksTest, MismatchByWhatTheViewShows) {
  struct Case {
    std::optional<std::string> shows;
    std::vector<std::string> expected;
    std::optional<std::string> mismatch;
  };
  const Case cases[] = {
      {"abc-123", {"ABC-123"}, std::nullopt},         // another letter case is the same conversation
      {"\"other\"", {"abc"}, "other"},                // a JSON string literal loses its quotes
      {"  \"abc\"\n", {"abc"}, std::nullopt},
      {"", {"abc"}, std::nullopt},                    // no conversation element
      {"\"\"", {"abc"}, std::nullopt},
      {std::nullopt, {"abc"}, std::nullopt},          // evaluation failed
      {"shown", {}, "shown"},                         // nothing expected: any shown id
      {"b", {"a", "B"}, std::nullopt},
  };
  for (const Case& c : cases) {
    s_->shows = c.shows;
    EXPECT_EQ(run_async(ai_threads_live_conv_mismatch(test::EditorFramesBus::bus(), routes_, {}, "wv1", c.expected)), c.mismatch) << c.shows.value_or("<none>");
  }
  ASSERT_FALSE(s_->scripts.empty());
  EXPECT_NE(s_->scripts[0].find(live_conversation_script_source()), std::string::npos);
  s_->evaluated.clear();
  EXPECT_EQ(run_async(ai_threads_live_conv_mismatch(test::EditorFramesBus::bus(), routes_, {}, "", {"a"})), std::nullopt);
  EXPECT_TRUE(s_->evaluated.empty());
}

json census_with(json threads_of_second_group) {
  return {{"groups", json::array({json{{"index", 0}},  // no "threads": skipped
                                  json{{"threads", std::move(threads_of_second_group)}}})}};
}

TEST_F(LiveChecksTest, AtTidFindsTheThreadsView) {
  s_->shows = "other";
  // A census stored just now is young enough for the lookup, so no census runs.
  ai_threads_cache_put(cache_, census_with(json::array({json{{"tid", "g1t0"}, {"dom", {{"webview_id", "wv-a"}}}},
                                                json{{"tid", "g1t1"}, {"dom", {{"webview_id", "wv-b"}}}},
                                                json{{"tid", "g1t1"}, {"dom", {{"webview_id", "wv-c"}}}},
                                                json{{"tid", "g1t2"}},
                                                json{{"tid", "g1t3"}, {"dom", {{"webview_id", 7}}}}})),
                       clock_);
  EXPECT_EQ(run_async(ai_threads_live_conv_mismatch_at_tid(test::EditorFramesBus::bus(), routes_, cache_, clock_, census_, "g1t1", "sid-1")), "other");
  EXPECT_EQ(s_->evaluated, std::vector<std::string>{"wv-b"});
  s_->shows = "SID-1";
  EXPECT_EQ(run_async(ai_threads_live_conv_mismatch_at_tid(test::EditorFramesBus::bus(), routes_, cache_, clock_, census_, "g1t1", "sid-1")), std::nullopt);
  // No "dom", a web view id that is no text, an unknown tid: nothing, and nothing evaluated.
  s_->evaluated.clear();
  for (const char* tid : {"g1t2", "g1t3", "g9t9", "G1T1"}) {
    EXPECT_EQ(run_async(ai_threads_live_conv_mismatch_at_tid(test::EditorFramesBus::bus(), routes_, cache_, clock_, census_, tid, "sid-1")), std::nullopt) << tid;
  }
  EXPECT_TRUE(s_->evaluated.empty());
  EXPECT_EQ(s_->censuses, 0);
  EXPECT_EQ(kLiveCheckCensusAge, std::chrono::seconds(10));
}

TEST_F(LiveChecksTest, StaleCacheRunsAFreshCensus) {
  s_->shows = "other";
  // A census stored more than ten seconds ago on the lookup's clock is none to it.
  ai_threads_cache_put(cache_, census_with(json::array({json{{"tid", "g0t0"}, {"dom", {{"webview_id", "wv-old"}}}}})), clock_);
  clock_.advance(kLiveCheckCensusAge + std::chrono::milliseconds(1));
  s_->fresh = census_with(json::array({json{{"tid", "g0t0"}, {"dom", {{"webview_id", "wv-fresh"}}}}}));
  EXPECT_EQ(run_async(ai_threads_live_conv_mismatch_at_tid(test::EditorFramesBus::bus(), routes_, cache_, clock_, census_, "g0t0", "sid")), "other");
  EXPECT_EQ(s_->censuses, 1);
  EXPECT_EQ(s_->evaluated, std::vector<std::string>{"wv-fresh"});
  // A refused census is an object without groups: nothing.
  s_->fresh = {{"ok", false}, {"error", "refused"}};
  EXPECT_EQ(run_async(ai_threads_live_conv_mismatch_at_tid(test::EditorFramesBus::bus(), routes_, cache_, clock_, census_, "g0t0", "sid")), std::nullopt);
}

// The view is asked under the gate the caller's run holds: a held gate is never taken again, so a
// delivery keeps its one permit; an empty one takes the permit for the check alone.
TEST_F(LiveChecksTest, TheViewIsAskedUnderTheRunsGate) {
  s_->shows = "other";
  ai_threads_cache_put(cache_, census_with(json::array({json{{"tid", "g1t0"}, {"dom", {{"webview_id", "wv-a"}}}}})),
                       clock_);
  for (const test::GateCase& c : test::kGateCases) {
    SCOPED_TRACE(c.name);
    s_->permit_free.clear();
    EXPECT_EQ(run_async(ai_threads_live_conv_mismatch(test::EditorFramesBus::bus(), routes_, c.gate, "wv-a", {"sid"})), "other");
    EXPECT_EQ(run_async(ai_threads_live_conv_mismatch_at_tid(test::EditorFramesBus::bus(), routes_, cache_, clock_, census_, "g1t0", "sid",
                                                             {.gate = c.gate})),
              "other");
    ASSERT_FALSE(s_->permit_free.empty());
    for (const bool free : s_->permit_free) EXPECT_EQ(free, c.permit_free_inside);
    EXPECT_TRUE(webview::cdp_gate_permit_free());
  }
}

}  // namespace
}  // namespace td::ai
