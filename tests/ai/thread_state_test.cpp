// The AI-thread state shared across the program: the thread cache and its long-poll, the scan
// state and the settings file.

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_settings.h"
#include "base/dirs.h"
#include "base/tasks.h"
#include "net/loopback_test_support.h"
#include "support/fresh_stores.h"
#include "support/test_clock.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ThreadCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { td::test::fresh_thread_cache(); }
  // The cache the tests below read and change, apart from the process's, and the clock it is
  // stamped and aged on, which only the test moves.
  ThreadCacheStores cache_;
  td::test::TestClock clock_{td::test::TestClock::Mode::manual};

  std::future<std::uint64_t> wait_tree(ThreadCacheStores& cache, std::uint64_t since, std::chrono::milliseconds limit) {
    return boost::asio::co_spawn(base::task_executor(), ai_threads_wait_tree(cache, clock_, since, limit),
                                 boost::asio::use_future);
  }
};

TEST_F(ThreadCacheTest, AnswersACopyNoOlderThanAskedWithItsAge) {
  EXPECT_FALSE(ai_threads_cache_get(cache_, std::chrono::hours(24), clock_));  // empty: nothing for any age
  ai_threads_cache_put(cache_, json{{"ok", true}, {"groups", json::array()}}, clock_);
  clock_.advance(60ms);
  auto fresh = ai_threads_cache_get(cache_, 10s, clock_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)["cache_age_ms"].get<std::uint64_t>(), 60u);
  EXPECT_FALSE(ai_threads_cache_get(cache_, 20ms, clock_));
  // The cached tree itself never carries the age; a tree that is no object gets none.
  EXPECT_FALSE(ai_threads_cache_get(cache_, 10s, clock_)->at("cache_age_ms").is_null());
  ai_threads_cache_put(cache_, json::array({1, 2}), clock_);
  EXPECT_EQ(ai_threads_cache_get(cache_, 10s, clock_)->dump(), "[1,2]");
  // None of it reached the process's cache.
  EXPECT_FALSE(ai_threads_cache_get(td::ai::process_thread_cache(), std::chrono::hours(24), base::system_clock()));
}

// The stamp and the age are read on the clock the callers hand in: an age equal to the limit
// still counts, a moment more does not, and the age shown is the clock's. A patch keeps the stamp.
TEST_F(ThreadCacheTest, TheTreeAgesOnTheClockItIsHanded) {
  ai_threads_cache_put(cache_, json{{"ok", true}}, clock_);
  EXPECT_EQ(ai_threads_cache_get(cache_, 10s, clock_)->at("cache_age_ms"), 0u);
  clock_.advance(4s);
  ASSERT_TRUE(ai_threads_cache_patch(cache_, [](json& tree) {
    tree["patched"] = true;
    return true;
  }));
  clock_.advance(6s);
  const auto at_limit = ai_threads_cache_get(cache_, 10s, clock_);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->at("cache_age_ms"), 10'000u);
  EXPECT_EQ(at_limit->at("patched"), true);
  clock_.advance(1ns);
  EXPECT_FALSE(ai_threads_cache_get(cache_, 10s, clock_));
  EXPECT_TRUE(ai_threads_cache_get(cache_, 11s, clock_));
  // Another clock, far behind this one, sees the same tree at its own age.
  td::test::TestClock later(td::test::TestClock::Mode::manual);
  later.advance(std::chrono::hours(1));
  ai_threads_cache_put(cache_, json{{"ok", true}}, later);
  later.advance(3s);
  EXPECT_EQ(ai_threads_cache_get(cache_, 10s, later)->at("cache_age_ms"), 3'000u);
}

TEST_F(ThreadCacheTest, PutBumpsTheSequenceAndWakesEveryWaiter) {
  const std::uint64_t before = ai_threads_tree_seq(cache_);
  auto first = wait_tree(cache_, before, 10s);
  auto second = wait_tree(cache_, before, 10s);
  ASSERT_TRUE(clock_.wait_until_waiting(2));  // both are waiting out their limits
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  ai_threads_cache_put(cache_, json::object(), clock_);
  EXPECT_EQ(first.get(), before + 1);
  EXPECT_EQ(second.get(), before + 1);
  // A waiter behind the current sequence answers at once; one at it waits out its limit.
  EXPECT_EQ(wait_tree(cache_, before, 10s).get(), before + 1);
  auto at_it = wait_tree(cache_, before + 1, 30ms);
  ASSERT_TRUE(clock_.wait_until_waiting(1));
  clock_.advance(30ms);
  EXPECT_EQ(at_it.get(), before + 1);
}

// Each cache has its own sequence and its own waiters: a change to one wakes no one waiting on
// the other.
TEST_F(ThreadCacheTest, TwoCachesNeverWakeEachOthersWaiters) {
  ThreadCacheStores other;
  auto waiting = wait_tree(cache_, 0, 10s);
  ASSERT_TRUE(clock_.wait_until_waiting(1));
  ai_threads_cache_put(other, json::object(), clock_);
  ai_threads_tree_bump(other);
  EXPECT_EQ(ai_threads_tree_seq(other), 2u);
  EXPECT_EQ(ai_threads_tree_seq(cache_), 0u);
  {
    std::lock_guard lock(cache_.waiters.mutex);
    EXPECT_EQ(cache_.waiters.waiting.size(), 1u) << "still registered: the other cache's bumps never answered it";
  }
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  ai_threads_cache_put(cache_, json::object(), clock_);
  EXPECT_EQ(waiting.get(), 1u);
  EXPECT_EQ(ai_threads_tree_seq(other), 2u);
}

TEST_F(ThreadCacheTest, PatchesChangeInPlaceAndBumpOnlyOnChange) {
  EXPECT_FALSE(ai_threads_cache_patch(cache_, [](json&) { return true; }));  // empty cache: the patch never runs
  ai_threads_cache_put(cache_,
                       json{{"groups",
                             {{{"group", 0},
                               {"focused", true},
                               {"other_tabs", 3},
                               {"threads",
                                {{{"tid", "g0t0"}, {"label", "Claude"}, {"active", true}},
                                 {{"tid", "g0t1"}, {"label", "Fix bug"}, {"ai_title", "Claude"}, {"active", false}},
                                 {{"tid", "g0t2"}, {"label", "Codex"}, {"label_full", "Codex long"}}}}}}}},
                       clock_);
  const std::uint64_t seq = ai_threads_tree_seq(cache_);
  EXPECT_FALSE(ai_threads_cache_patch(cache_, [](json& tree) { return patch_tab_closed(tree, "Nothing"); }));
  EXPECT_EQ(ai_threads_tree_seq(cache_), seq);
  EXPECT_TRUE(ai_threads_cache_patch(cache_, [](json& tree) { return patch_tab_renamed(tree, "g0t2", "Renamed"); }));
  EXPECT_EQ(ai_threads_tree_seq(cache_), seq + 1);

  // Snapshot: rows are claimed by match text (ai_title before label); of several rows with the
  // tab's title the one that held the tab's position wins; a tab with no row sets the flag;
  // unclaimed rows go; other_tabs becomes 0.
  bool unmatched = false;
  const json snapshot = {{{"group", 0},
                          {"focused", true},
                          {"tabs",
                           {{{"i", 0}, {"label", "Claude"}, {"active", false}},
                            {{"i", 1}, {"label", "Claude"}, {"active", true}},
                            {{"i", 2}, {"label", "Unknown"}, {"active", false}}}}}};
  ASSERT_TRUE(ai_threads_cache_patch(cache_, [&](json& tree) { return patch_tabs_snapshot(tree, snapshot, unmatched); }));
  EXPECT_TRUE(unmatched);
  const json tree = *ai_threads_cache_get(cache_, 10s, clock_);
  ASSERT_EQ(tree["groups"].size(), 1u);
  const json& g = tree["groups"][0];
  EXPECT_EQ(g["other_tabs"], 0);
  ASSERT_EQ(g["threads"].size(), 2u);
  EXPECT_EQ(g["threads"][0]["tid"], "g0t0");
  EXPECT_EQ(g["threads"][0]["label"], "Claude");  // of the two "Claude" rows, the one at g0t0
  EXPECT_EQ(g["threads"][1]["tid"], "g0t1");
  EXPECT_EQ(g["threads"][1]["label"], "Fix bug");  // matched by its ai_title, the only one left
  EXPECT_EQ(g["threads"][1]["active"], true);
}

TEST_F(ThreadCacheTest, FocusPatchMarksTheForegroundRows) {
  json tree = {{"groups",
                {{{"group", 0}, {"threads", {{{"tid", "g0t0"}, {"active", true}}}}},
                 {{"group", 1}, {"threads", {{{"tid", "g1t0"}, {"active", true}}, {{"tid", "g1t1"}, {"active", false}}}}}}}};
  ASSERT_TRUE(patch_focus(tree, 1, 1));
  EXPECT_EQ(tree["groups"][0]["focused"], false);
  EXPECT_EQ(tree["groups"][0]["threads"][0]["foreground"], false);  // active, in an unfocused group
  EXPECT_EQ(tree["groups"][1]["threads"][0]["active"], false);
  EXPECT_EQ(tree["groups"][1]["threads"][1]["foreground"], true);
}

TEST_F(ThreadCacheTest, RingKeepsTheLastHundredAndHookEventsAreCounted) {
  ThreadCacheStores ring;
  for (int i = 0; i < 101; ++i) ai_threads_dom_events_push(ring, {{"n", i}});
  const auto events = ai_threads_dom_events(ring);
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events.front()["n"], 1);
  EXPECT_EQ(ai_threads_hook_count(ring), 0u);
  EXPECT_FALSE(ai_threads_hook_last(ring));
  ai_threads_hook_record(ring, base::system_clock(), {{"hook_event_name", "Stop"}});
  ai_threads_hook_record(ring, base::system_clock(), nullptr);
  EXPECT_EQ(ai_threads_hook_count(ring), 2u);
  EXPECT_TRUE(ai_threads_hook_last(ring)->body.is_null());
  // Another set of stores counted none of them.
  EXPECT_EQ(ai_threads_hook_count(td::ai::process_thread_cache()), 0u);
}

TEST(ScanState, TrueWhileAScanRunsAndForTwoSecondsAfter) {
  EXPECT_FALSE(ai_threads_scanning_now(base::system_clock()));  // no scan ended yet
  std::uint64_t ended = 0;
  {
    auto scan = AiThreadsScanGuard::on(base::system_clock());
    EXPECT_TRUE(ai_threads_scanning_now(base::system_clock()));
    auto moved = std::move(scan);  // the moved-from guard clears nothing
    EXPECT_TRUE(ai_threads_scanning_now(base::system_clock()));
    ended = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }
  EXPECT_TRUE(ai_threads_scanning_at(ended + 1999 - 50));  // leeway: the guard's clock read came later
  EXPECT_FALSE(ai_threads_scanning_at(ended + 2000 + 1000));
  EXPECT_TRUE(ai_threads_scanning_at(0));  // a clock before the last scan counts as recent
}

TEST(Activation, WaitingForItEndsAtOnceWhenActive) {
  test::test_dir();
  ASSERT_FALSE(ai_threads_activated());
  auto waiting = boost::asio::co_spawn(base::task_executor(), ai_threads_wait_activated(base::system_clock(), 20ms), boost::asio::use_future);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(ai_threads_activate());
  EXPECT_FALSE(ai_threads_activate());  // only the first call turns it on
  EXPECT_EQ(waiting.wait_for(2s), std::future_status::ready);
  const auto started = std::chrono::steady_clock::now();
  boost::asio::co_spawn(base::task_executor(), ai_threads_wait_activated(base::system_clock()), boost::asio::use_future).get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    path_ = base::dirs_path("ai-threads-settings.json");
    std::filesystem::remove(path_);
    std::filesystem::remove(base::dirs_path("ai-threads-settings.json.bad"));
  }
  void write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  std::filesystem::path path_;
};

TEST_F(SettingsTest, ReadsCompleteTheFileShallowly) {
  EXPECT_EQ(ai_threads_settings(), ai_threads_settings_defaults());
  EXPECT_EQ(ai_threads_settings_defaults().size(), 9u);
  write(R"({"sweep_interval_secs":30,"open_as":{"claude":"terminal"},"hooks":{"installed":true},"extra":1})");
  const json s = ai_threads_settings();
  EXPECT_EQ(s["sweep_interval_secs"], 30);
  EXPECT_EQ(s["open_as"], json({{"claude", "terminal"}}));  // no defaults inside a stored object
  EXPECT_FALSE(s["hooks"].contains("status"));
  EXPECT_EQ(s["extra"], 1);
  EXPECT_EQ(s["default_ai"], "claude");
  EXPECT_TRUE(ai_open_as_terminal(s, "claude"));
  EXPECT_FALSE(ai_open_as_terminal(s, "codex"));
  write("[]");
  EXPECT_EQ(ai_threads_settings(), json::array());
}

TEST_F(SettingsTest, SaveMergesOpenAsPerAgentAndReplacesOtherMembers) {
  const auto save = ai_threads_settings_save({{"open_as", {{"codex", "terminal"}}}, {"monitor", {{"codex", false}}}});
  ASSERT_TRUE(save.written);
  EXPECT_EQ(save.settings["open_as"],
            json({{"antigravity", "tab"}, {"claude", "tab"}, {"codex", "terminal"}, {"kimi", "tab"}}));
  EXPECT_EQ(save.settings["monitor"], json({{"codex", false}}));
  EXPECT_EQ(ai_threads_settings(), save.settings);
  // Written whole and compact, readable by the owner only.
  EXPECT_EQ(test::read_file(path_), save.settings.dump());
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
}

TEST_F(SettingsTest, ADamagedFileIsKeptAsideBeforeASave) {
  write("{not json");
  EXPECT_EQ(ai_threads_settings(), ai_threads_settings_defaults());
  const auto save = ai_threads_settings_save({{"default_ai", "codex"}});
  ASSERT_TRUE(save.written);
  EXPECT_EQ(test::read_file(base::dirs_path("ai-threads-settings.json.bad")), "{not json");
  EXPECT_EQ(ai_threads_settings()["default_ai"], "codex");
  // A non-object file is rewritten unchanged and the patch is not applied.
  write("[]");
  EXPECT_EQ(ai_threads_settings_save({{"x", 1}}).settings, json::array());
  EXPECT_EQ(test::read_file(path_), "[]");
}

TEST_F(SettingsTest, OverlappingSavesLoseNoPatch) {
  std::vector<std::thread> savers;
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([i] { (void)ai_threads_settings_save({{"key" + std::to_string(i), i}}); });
  }
  for (auto& t : savers) t.join();
  const json s = ai_threads_settings();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(s["key" + std::to_string(i)], i);
}

TEST_F(SettingsTest, AFailedWriteIsReported) {
  std::filesystem::create_directories(path_);  // a folder where the file goes: the rename fails
  const auto save = ai_threads_settings_save({{"default_ai", "kimi"}});
  EXPECT_FALSE(save.written);
  EXPECT_EQ(save.settings["default_ai"], "kimi");
  std::filesystem::remove_all(path_);
}

}  // namespace
}  // namespace td::ai
