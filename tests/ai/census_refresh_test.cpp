// The census that the tag, rename and repository-link routes leave behind once they have answered:
// over real HTTP against this build's control server.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "ai/census/census.h"
#include "ai/census/census_refresh.h"
#include "ai/labels/label_routes.h"
#include "core/ai/thread_cache.h"
#include "base/dirs.h"
#include "base/tasks.h"
#include "codex_names_fake.h"
#include "control/dispatch_harness.h"
#include "support/test_clock.h"
#include "support/fresh_stores.h"
#include "support/slot_census.h"

namespace td::ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

template <class Fn>
bool eventually(Fn fn) {
  for (int i = 0; i < 500 && !fn(); ++i) std::this_thread::sleep_for(10ms);
  return fn();
}

class CensusRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ai-threads-names.json", "ai-threads-tags.json", "ai-threads-repo-links.json"}) {
      std::filesystem::remove_all(base::dirs_path(name));
    }
    td::test::fresh_thread_cache();
  }
  void TearDown() override {
    td::test::fresh_thread_cache();
  }
  json post(std::string_view path, const json& body) {
    const test::Reply reply = harness_.post(path, body.dump());
    EXPECT_EQ(reply.status, 200);
    return reply.json();
  }

  // The routes, leaving `refresh` behind each stored change.
  void serve(CensusRefreshSource refresh) {
    routes_.emplace(LabelRoutes::Boundaries{.clock = clock_, .wiki = wiki_, .census = td::test::slot_census_run(), .refresh = std::move(refresh)});
    install_label_routes(*routes_);
  }

  test::DispatchHarness harness_;
  td::test::TestClock clock_;  // the readback passes at once
  WikiAccess wiki_{{}};
  std::optional<LabelRoutes> routes_;
};

TEST_F(CensusRefreshTest, AStoredChangeStartsACensusWhoseAnswerIsCached) {
  std::atomic<int> censuses{0};
  std::atomic<bool> answer_ok{true};
  serve(CensusRefreshSource{.cache = td::ai::process_thread_cache(), .census = [&]() -> boost::asio::awaitable<json> {
                              const int n = ++censuses;
                              co_return json{{"ok", answer_ok.load()}, {"groups", json::array()}, {"n", n}};
                            },
                            .census_with_intent = {}});
  // Codex takes no name.
  testing_fakes::CodexNamesFake codex{
      [](const json&) { return json{{"ok", false}, {"error", "no verified Codex conversation"}}; }};
  const struct {
    std::string path;
    json body;
    bool starts;
  } cases[] = {
      {"/ai-threads/tag", {{"key", "claude:S1"}, {"add", {"ui"}}}, true},
      {"/ai-threads/tag", {{"tid", "g9t9"}, {"add", {"ui"}}}, false},  // no key: nothing stored
      {"/ai-threads/rename", {{"key", "claude:S1"}, {"name", "A"}}, true},
      {"/ai-threads/rename", {{"key", "codex:C1"}, {"name", "A"}}, false},  // Codex did not confirm
      {"/ai-threads/repo-link", {{"key", "claude:S1"}, {"repo", ""}}, true},
      {"/ai-threads/repo-link", {{"key", "claude:S1"}, {"repo", "a"}}, false},
  };
  int expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    // The no-key tag looks for its tab in a fresh census; that census is the route's own.
    td::test::fresh_thread_cache();
    ai_threads_cache_put(td::ai::process_thread_cache(), {{"ok", true}, {"groups", json::array()}, {"n", 0}}, clock_);
    post(c.path, c.body);
    if (c.starts) ++expected;
    ASSERT_TRUE(eventually([&] { return censuses.load() == expected; }));
    std::this_thread::sleep_for(50ms);  // a census that should not start has had its chance
    EXPECT_EQ(censuses.load(), expected);
    const auto cached = ai_threads_cache_get(td::ai::process_thread_cache(), 60s, clock_);
    ASSERT_TRUE(cached);
    EXPECT_EQ((*cached)["n"], c.starts ? expected : 0);
  }
  // A census that fails leaves the cache as it was.
  answer_ok = false;
  post("/ai-threads/tag", {{"key", "claude:S1"}, {"add", {"api"}}});
  ASSERT_TRUE(eventually([&] { return censuses.load() == expected + 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*ai_threads_cache_get(td::ai::process_thread_cache(), 60s, clock_))["n"], 0);
}

TEST_F(CensusRefreshTest, TheRealCensusIsRefusedWhileAiThreadsIsParked) {
  serve(td::test::slot_census_refresh());
  ASSERT_FALSE(ai_threads_activated());
  const std::uint32_t before = ai_threads_census_refusals();
  EXPECT_EQ(post("/ai-threads/tag", {{"key", "claude:S1"}, {"add", {"ui"}}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return ai_threads_census_refusals() == before + 1; }));
  EXPECT_FALSE(ai_threads_cache_get(td::ai::process_thread_cache(), 60s, clock_));
}

// The refresh stores a census that succeeded in the cache its source names, and only there; one
// that failed stores nothing.
TEST_F(CensusRefreshTest, TheAnswerIsStoredInTheSourcesOwnCache) {
  ThreadCacheStores own;
  json answer = {{"ok", true}, {"groups", json::array()}, {"n", 1}};
  const CensusRefreshSource source{.cache = own,
                                   .census = [&answer]() -> boost::asio::awaitable<json> { co_return answer; },
                                   .census_with_intent = {}};
  auto refresh_once = [&] {
    boost::asio::co_spawn(base::task_executor(), census_refresh(source, clock_, 0ms), boost::asio::use_future).get();
  };
  refresh_once();
  const auto stored = ai_threads_cache_get(own, 60s, clock_);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["n"], 1);
  EXPECT_EQ(ai_threads_tree_seq(own), 1u);
  EXPECT_FALSE(ai_threads_cache_get(td::ai::process_thread_cache(), 60s, clock_));  // the program's cache saw nothing

  answer = {{"ok", false}, {"error", "no workbench"}, {"n", 2}};
  refresh_once();
  EXPECT_EQ((*ai_threads_cache_get(own, 60s, clock_))["n"], 1);
  EXPECT_EQ(ai_threads_tree_seq(own), 1u);
}

}  // namespace
}  // namespace td::ai
