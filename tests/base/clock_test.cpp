/*
 * Checks the real clock and the test clock through the same calls: coroutine waits with sleep_for,
 * thread waits with block_for, and time limits with within. The real clock is tested with short
 * waits, or long ones that are cut off. The test clock either jumps ahead at each wait or, in
 * manual mode, stands still until advance is called, so a test must first know that the wait has
 * begun.
 */
#include "base/clock.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/tasks.h"
#include "support/run_on_tasks.h"
#include "support/test_clock.h"

namespace td::base {
namespace {

using namespace std::chrono_literals;
using test::TestClock;

TEST(SystemClock, WaitsAndItsLimitsEndWaitsThatOutlastThem) {
  Clock& clock = system_clock();
  const auto before = clock.now();
  test::run_on_tasks(clock.sleep_for(20ms));
  EXPECT_GE(clock.now() - before, 20ms);
  // The result is false when the limit ends first and true when the wait does, so neither line
  // takes anywhere near an hour.
  EXPECT_FALSE(test::run_on_tasks(within(clock, 10ms, clock.sleep_for(1h))));
  EXPECT_TRUE(test::run_on_tasks(within(clock, 1h, clock.sleep_for(1ms))));
  EXPECT_GT(clock.unix_ms(), 1'700'000'000'000u);

  std::stop_source stop;
  // The stop may come before or during the wait; both must give false, and a wait that runs its
  // full length gives true.
  auto blocked = std::async(std::launch::async, [&] { return clock.block_for(1h, stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(blocked.get());
  EXPECT_TRUE(clock.block_for(1ms));
}

// A loop that paces itself by the clock sees its whole span pass, and ends at once.
TEST(TestClock, SkipModeMovesTimeOnByEveryWait) {
  TestClock clock;
  const auto start = clock.now();
  const auto wall = clock.wall_now();
  // The coroutine reaches clock and start through the lambda object, a temporary that lives until
  // run_on_tasks has returned the count.
  auto polls = test::run_on_tasks([&]() -> boost::asio::awaitable<int> {
    int count = 0;
    while (clock.now() - start < 1min) {
      co_await clock.sleep_for(1s);
      ++count;
    }
    co_return count;
  }());
  EXPECT_EQ(polls, 60);
  EXPECT_EQ(clock.wall_now() - wall, 1min);
  EXPECT_TRUE(clock.block_for(30s));
  EXPECT_EQ(clock.now() - start, 90s);
  // The 60 waits of 1 s and the block of 30 s make 90,000 ms, and the wall clock has moved by the
  // same amount.
  EXPECT_EQ(clock.unix_ms(), 1'767'225'600'000u + 90'000u);
}

TEST(TestClock, ManualModeEndsAWaitOnlyOnceTheClockPassesItsEnd) {
  TestClock clock(TestClock::Mode::manual);
  auto done = boost::asio::co_spawn(task_executor(), clock.sleep_for(10s), boost::asio::use_future);
  // Without this the clock could advance before the wait is registered, and the wait would then
  // count its 10 s from the later time.
  ASSERT_TRUE(clock.wait_until_waiting(1));
  clock.advance(9s);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  done.get();
  EXPECT_EQ(clock.waiting(), 0u);

  // A limit of the same clock runs out first: the wait inside it is cancelled, not left pending.
  auto limited =
      boost::asio::co_spawn(task_executor(), within(clock, 5s, clock.sleep_for(1h)), boost::asio::use_future);
  // Two waits are pending, the 5 s limit and the 1 h sleep inside it.
  ASSERT_TRUE(clock.wait_until_waiting(2));
  clock.advance(5s);
  EXPECT_FALSE(limited.get());
  EXPECT_EQ(clock.waiting(), 0u);

  auto blocked = std::async(std::launch::async, [&] { return clock.block_for(2s); });
  ASSERT_TRUE(clock.wait_until_waiting(1));
  clock.advance(2s);
  EXPECT_TRUE(blocked.get());

  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return clock.block_for(2s, stop.get_token()); });
  ASSERT_TRUE(clock.wait_until_waiting(1));
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
}

TEST(TestClock, SettingTheWallClockLeavesMonotonicTimeAlone) {
  TestClock clock(TestClock::Mode::manual);
  const auto start = clock.now();
  clock.set_wall(WallTime(std::chrono::milliseconds(1000)));
  EXPECT_EQ(clock.unix_ms(), 1000u);
  clock.advance(2s);
  // 1000 ms set plus 2000 ms advanced gives 3000, while now() shows just the 2 s.
  EXPECT_EQ(clock.unix_ms(), 3000u);
  EXPECT_EQ(clock.now() - start, 2s);
}

}  // namespace
}  // namespace td::base
