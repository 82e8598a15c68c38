// The census sweep against the editor rig: the real tab-strip probe and the real census on a real
// code-server, paced by the test (each sweep's wait ends when the test lets it, the clock moves by
// the interval), so that the editor can be changed between two sweeps.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "ai/census/census.h"
#include "ai/mirror/sweeper.h"
#include "core/ai/thread_cache.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "rig/editor_rig.h"
#include "rig/rig_calls.h"
#include "shell/temp_dir.h"
#include "support/fresh_stores.h"
#include "support/installed_frame_bus.h"
#include "support/slot_census.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kSweeperRigRegistered = (EditorRig::shared(), true);

struct Stopped {};

using SweepClock = std::chrono::steady_clock;

// Lets the sweep go one sweep at a time.
struct Pace {
  std::mutex mutex;
  std::condition_variable changed;
  int released = 0;
  bool stop = false;
  std::atomic<int> swept{0};
  std::atomic<int> censuses{0};
  std::atomic<SweepClock::rep> now{(SweepClock::time_point{} + 100'000s).time_since_epoch().count()};

  void release(int sweeps, bool and_stop = false) {
    std::lock_guard lock(mutex);
    released = sweeps;
    stop = and_stop;
    changed.notify_all();
  }
  void advance(SweepClock::duration by) { now += by.count(); }
};

boost::asio::awaitable<void> paced_sleep(std::shared_ptr<Pace> pace, SweepClock::duration wait) {
  if (wait == 45s) {  // the first delay
    pace->advance(wait);
    co_return;
  }
  const int done = ++pace->swept;
  auto job = [pace, done] {
    std::unique_lock lock(pace->mutex);
    pace->changed.wait(lock, [&] { return pace->stop || pace->released >= done; });
    return pace->stop;
  };
  const bool stop = co_await base::post_blocking("sweep-pace", std::move(job));
  if (stop) throw Stopped{};
  pace->advance(wait);
}

// The sweep's clock: it moves only by the sweep's own waits, each of which ends when the test lets it.
class PacedClock final : public base::Clock {
 public:
  explicit PacedClock(std::shared_ptr<Pace> pace) : pace_(std::move(pace)) {}
  base::TimePoint now() const override { return base::TimePoint{base::Duration{pace_->now.load()}}; }
  base::WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  boost::asio::awaitable<void> sleep_for(base::Duration wait) override { return paced_sleep(pace_, wait); }
  bool block_for(base::Duration, std::stop_token) override { return false; }  // the sweep never blocks

 private:
  std::shared_ptr<Pace> pace_;
};

class SweeperRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    td::test::fresh_thread_cache();
    set_ai_threads_sig(td::ai::process_thread_cache(), "");
    (void)ai_threads_activate();
  }
  void TearDown() override { set_ai_threads_sig(td::ai::process_thread_cache(), ""); }
  static EditorRig& rig() { return EditorRig::shared(); }

  // The probe's answer once two in a row agree (chat pages settle after a tab opens).
  static std::string settled_strip() {
    // Kept for the process: a probe the wait gave up on may still be reading through it.
    static const webview::FrameBus frames = test::installed_frame_bus();
    std::string last;
    rig().wait_until(
        [&] {
          const std::string now = test::run_on_rig(rig(), ai_threads_sweep_probe(base::system_clock(), frames), 30s);
          const bool same = !now.empty() && now == last;
          last = now;
          return same;
        },
        60s, 1s);
    return last;
  }

  static std::vector<std::string> rows(const json& tree) {
    std::vector<std::string> out;
    for (const json& group : tree["groups"]) {
      for (const json& row : group["threads"]) out.push_back(row.value("tid", "") + ":" + row.value("type", ""));
    }
    return out;
  }

  testing_support::TempDir dir_;
  std::filesystem::path log_path_ = dir_.path() / "test.log";
  testing_support::ScopedEnv log_{"TD_LOG_PATH", log_path_.string()};
};

TEST_F(SweeperRigTest, ANewTabIsCensusedByTheNextSweepAndAQuietStripIsNot) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  (void)settled_strip();

  auto pace = std::make_shared<Pace>();
  PacedClock clock(pace);
  // The program's census, counted.
  CensusSweep sweep({.clock = clock, .cache = td::ai::process_thread_cache(),
                     .frames = test::installed_frame_bus(),
                     .census = CensusRun{.run = [pace](CensusContext context, CensusLimits limits) {
                       ++pace->censuses;
                       return td::test::slot_census(context, limits);
                     }}},
                    {.activation_poll = 10ms});
  auto sweeping = boost::asio::co_spawn(base::task_executor(), sweep.run(), boost::asio::use_future);
  const auto swept = [&](int n) { return rig().wait_until([&] { return pace->swept.load() >= n; }, 90s); };

  // The first sweep censuses the Claude tab.
  ASSERT_TRUE(swept(1));
  EXPECT_EQ(pace->censuses.load(), 1);
  auto cached = ai_threads_cache_get(td::ai::process_thread_cache(), 3600s, base::system_clock());
  ASSERT_TRUE(cached);
  EXPECT_EQ(rows(*cached), std::vector<std::string>{"g0t0:claude"}) << cached->dump();

  // A Codex tab opens between two sweeps: the changed strip forces a census.
  TD_ASSERT_RIG_STEP(rig().open_agent("codex", 0));
  (void)settled_strip();
  pace->release(1);
  ASSERT_TRUE(swept(2));
  EXPECT_EQ(pace->censuses.load(), 2);
  cached = ai_threads_cache_get(td::ai::process_thread_cache(), 3600s, base::system_clock());
  ASSERT_TRUE(cached);
  EXPECT_EQ(rows(*cached), (std::vector<std::string>{"g0t0:claude", "g0t1:codex"})) << cached->dump();

  // Nothing changes: the next sweep reads the strip and censuses nothing, which also says that the
  // census's tree and the strip agree (a disagreement would force one).
  pace->release(2);
  ASSERT_TRUE(swept(3));
  EXPECT_EQ(pace->censuses.load(), 2);
  // Logged once, by the second sweep: the strip showed the new tab before the tree did.
  const std::string log = testing_support::read_text(log_path_);
  const std::string line = "[ai-threads] sweep found the tree out of sync with VS Code, re-censusing now";
  EXPECT_NE(log.find(line), std::string::npos);
  EXPECT_EQ(log.find(line), log.rfind(line));

  pace->release(3, true);
  EXPECT_THROW(test::settle(rig(), sweeping, 30s), Stopped);
}

}  // namespace
}  // namespace td::ai
