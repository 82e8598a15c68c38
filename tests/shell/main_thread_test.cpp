// The hop from a coroutine to the main thread and back. The test's own thread is the main
// thread; its loop turns only where a test turns it.

#include "shell/main_thread.h"

#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/tasks.h"
#include "shell/main_loop_test_support.h"

namespace td::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
bool ready(const std::future<T>& future) {
  return future.wait_for(0s) == std::future_status::ready;
}

TEST(OnMainAsync, RunsOnTheMainThreadAndResumesTheCoroutineOnItsRunTime) {
  mark_main_thread();
  struct Seen {
    std::thread::id ran_on;
    bool resumed_on_run_time = false;
  };
  auto hop = asio::co_spawn(
      base::task_executor(),
      []() -> asio::awaitable<Seen> {
        Seen seen;
        auto on_main = [] { return std::this_thread::get_id(); };
        seen.ran_on = co_await on_main_async(std::move(on_main));
        seen.resumed_on_run_time = base::runtime().get_executor().running_in_this_thread();
        co_return seen;
      },
      asio::use_future);
  ASSERT_TRUE(test::pump_until([&] { return ready(hop); }));
  const Seen seen = hop.get();
  EXPECT_EQ(seen.ran_on, std::this_thread::get_id());
  EXPECT_TRUE(seen.resumed_on_run_time);
}

TEST(OnMainAsync, AnExceptionOnTheMainThreadIsRethrownInTheCoroutine) {
  mark_main_thread();
  auto hop = asio::co_spawn(
      base::task_executor(),
      []() -> asio::awaitable<std::string> {
        try {
          auto on_main = []() -> int { throw std::runtime_error("no window"); };
          co_await on_main_async(std::move(on_main));
        } catch (const std::runtime_error& e) {
          co_return e.what();
        }
        co_return "no exception";
      },
      asio::use_future);
  ASSERT_TRUE(test::pump_until([&] { return ready(hop); }));
  EXPECT_EQ(hop.get(), "no window");
}

TEST(OnMainAsync, ATimeLimitEndsTheWaitWhileTheMainLoopIsBusy) {
  mark_main_thread();
  bool ran = false;
  // This thread does not turn its loop until the wait has ended.
  const auto answer =
      asio::co_spawn(base::task_executor(), base::within(1ms, on_main_async([&ran] {
                                                     ran = true;
                                                     return 1;
                                                   })),
                     asio::use_future)
          .get();
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_FALSE(ran);
  // The job still runs when the loop turns; its answer goes nowhere.
  ASSERT_TRUE(test::pump_until([&] { return ran; }));
}

#ifndef NDEBUG
TEST(ExpectMainThreadDeathTest, StopsADebugBuildOffTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  mark_main_thread();
  expect_main_thread();  // the main thread itself passes
  EXPECT_DEATH(std::thread([] { expect_main_thread(); }).join(), "ran off the main thread");
}
#endif

}  // namespace
}  // namespace td::shell
