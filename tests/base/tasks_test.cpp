// The task API on the real run time and blocking pool. Where an order matters the test holds
// the work behind a gate it opens itself, so no case depends on how fast anything runs.

#include "base/tasks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async_mutex.h"
#include "base/notify.h"
#include "support/gate.h"

namespace td::base {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs a coroutine on the shared run time and waits for its end (the test thread is not one of
// the run time's).
template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(task_executor(), std::move(task), asio::use_future).get();
}

using td::test::Gate;

TEST(PostBlocking, RunsOnThePoolAndResumesOnTheCallersRunTime) {
  struct Seen {
    bool work_on_pool = false;
    bool resumed_on_run_time = false;
    std::string value;
  };
  const Seen seen = run([]() -> asio::awaitable<Seen> {
    Seen s;
    auto job = [&s] {
      s.work_on_pool = blocking_pool().get_executor().running_in_this_thread();
      return std::string("answer");
    };
    s.value = co_await post_blocking("named job", std::move(job));
    s.resumed_on_run_time = runtime().get_executor().running_in_this_thread();
    co_return s;
  }());
  EXPECT_TRUE(seen.work_on_pool);
  EXPECT_TRUE(seen.resumed_on_run_time);
  EXPECT_EQ(seen.value, "answer");
}

TEST(PostBlocking, AnExceptionOfTheWorkIsRethrownInTheCoroutine) {
  const std::string caught = run([]() -> asio::awaitable<std::string> {
    try {
      auto job = []() -> int { throw std::runtime_error("broken"); };
      co_await post_blocking("throws", std::move(job));
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  }());
  EXPECT_EQ(caught, "broken");
}

// Racing an operation against a time limit: which comes first decides, and the loser is
// cancelled. The slow side always waits behind a gate or a limit of an hour.
TEST(Within, TheFirstToFinishDecides) {
  struct Case {
    std::string name;
    Duration limit;
    bool work_waits_for_gate;
    bool work_throws;
    std::optional<int> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"work first", 1h, false, false, 7, ""},
      {"limit first", 1ms, true, false, std::nullopt, ""},
      {"work fails first", 1h, false, true, std::nullopt, "work failed"},
  };
  for (const auto& c : cases) {
    auto gate = std::make_shared<Gate>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto work = [gate, finished, c] {
      if (c.work_waits_for_gate) gate->wait();
      finished->store(true);
      if (c.work_throws) throw std::runtime_error("work failed");
      return 7;
    };
    std::optional<int> value;
    std::string error;
    try {
      value = run(within(c.limit, post_blocking("raced", work)));
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(value, c.value) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // Losing the race does not stop the work: it ends on the pool and its answer is dropped.
    EXPECT_EQ(finished->load(), !c.work_waits_for_gate) << c.name;
    gate->open();
  }
}

TEST(Within, OperationsWithoutAValueAnswerWhetherTheyFinished) {
  EXPECT_TRUE(run(within(1h, sleep_for(1ms))));
  EXPECT_FALSE(run(within(1ms, sleep_for(1h))));
  // The limit cancels the waiting coroutine, not just its answer: the code after the sleep
  // never runs.
  auto after_sleep = std::make_shared<std::atomic<bool>>(false);
  auto sleeper = [](std::shared_ptr<std::atomic<bool>> after) -> asio::awaitable<void> {
    co_await sleep_for(1h);
    after->store(true);
  };
  EXPECT_FALSE(run(within(1ms, sleeper(after_sleep))));
  EXPECT_FALSE(after_sleep->load());
}

TEST(SpawnTask, AnEscapingExceptionIsReportedAsThePanicOfTheTask) {
  static std::promise<std::pair<std::string, std::string>> reported;
  ScopedInstall<TaskFailureReporter> reporter(task_failure_reporter(), TaskFailureReporter{
      .report = [](std::string_view task, std::string_view message) {
        reported.set_value({std::string(task), std::string(message)});
      },
  });
  spawn_task("falls over", []() -> asio::awaitable<void> {
    co_await sleep_for(0ms);
    throw std::runtime_error("boom");
  });
  const auto [task, message] = reported.get_future().get();
  EXPECT_EQ(task, "falls over");
  EXPECT_EQ(message, "boom");
}

TEST(SpawnTask, TheWaitForSpawnedTasksCoversTheTasksTheyStart) {
  Gate gate;
  spawn_task("outer", [&gate]() -> asio::awaitable<void> {
    spawn_task("inner", [&gate]() -> asio::awaitable<void> {
      auto job = [&gate] { gate.wait(); };
      co_await post_blocking("inner wait", std::move(job));
    });
    co_return;
  });
  EXPECT_FALSE(wait_for_spawned_tasks(50ms));
  gate.open();
  EXPECT_TRUE(wait_for_spawned_tasks(30s));
}

TEST(Notify, WakesTheWaitersOfTheMomentAndKeepsNothingForLaterOnes) {
  Notify notify;
  notify.notify_waiters();  // nobody waits: nothing is kept
  EXPECT_FALSE(run(notify.wait_for(50ms)));
  std::vector<std::future<bool>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(asio::co_spawn(task_executor(), notify.wait_for(30s), asio::use_future));
  // The waits register on the run time; signal until all three have woken.
  while (std::any_of(waiting.begin(), waiting.end(), [](auto& w) { return w.wait_for(10ms) != std::future_status::ready; })) {
    notify.notify_waiters();
  }
  for (auto& w : waiting) EXPECT_TRUE(w.get());
}

TEST(BlockingCallers, WaitWithinALimitAndForSeveralCallsAtOnce) {
  EXPECT_EQ(wait_blocking_within("quick", 1h, [](std::stop_token) { return 5; }), 5);

  Gate gate;
  EXPECT_EQ(wait_blocking_within("held", 1ms,
                                 [&gate](std::stop_token) {
                                   gate.wait();
                                   return 5;
                                 }),
            std::nullopt);
  gate.open();

  EXPECT_THROW(wait_blocking_within("throws", 1h, [](std::stop_token) -> int { throw std::runtime_error("no"); }),
               std::runtime_error);

  // Every call runs at once: each waits until all of them have started.
  std::latch all_started(4);
  std::vector<std::function<int()>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.emplace_back([&all_started, i] {
      all_started.arrive_and_wait();
      return i * 10;
    });
  }
  EXPECT_EQ(wait_blocking_all("together", std::move(calls)), (std::vector<int>{0, 10, 20, 30}));
}

TEST(BlockingCallers, PoolJobsWaitingForCallsOfTheirOwnEndEvenWhenTheyFillThePool) {
  // Every pool thread becomes a caller with more callers queued behind it, so the calls they post
  // go behind callers that cannot start: only the callers themselves can run them.
  constexpr int kCallers = 48;
  Gate start;
  std::atomic<int> left{kCallers};
  std::atomic<int> sum{0};
  std::promise<void> all_ended;
  for (int c = 0; c < kCallers; ++c) {
    asio::post(blocking_pool(), [&] {
      start.wait();
      std::vector<std::function<int()>> calls{[] { return 1; }, [] { return 2; }};
      for (int value : wait_blocking_all("nested", std::move(calls))) sum += value;
      if (--left == 0) all_ended.set_value();
    });
  }
  start.open();
  ASSERT_EQ(all_ended.get_future().wait_for(120s), std::future_status::ready) << left << " callers still waiting";
  EXPECT_EQ(sum, 3 * kCallers);
}

TEST(BlockingCallers, AWaitThatRunsOutAsksItsJobToStop) {
  // The job waits until it is asked to stop, which only the wait's time-out does; then it tells.
  std::promise<bool> asked;
  auto told = asked.get_future();
  const auto waited = wait_blocking_within("stoppable", 1ms, [&asked](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait(lock, stop, [] { return false; });
    asked.set_value(stop.stop_requested());
    return 1;
  });
  EXPECT_EQ(waited, std::nullopt);
  ASSERT_EQ(told.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(told.get());

  // A job that ends in time never sees a stop request; a job without a value answers whether it
  // ended.
  EXPECT_EQ(wait_blocking_within("in time", 1h, [](std::stop_token stop) { return stop.stop_requested(); }), false);
  EXPECT_TRUE(wait_blocking_within("no value", 1h, [](std::stop_token) {}));
}

TEST(Ticker, TicksUntilDestroyed) {
  std::mutex mutex;
  std::condition_variable ticked;
  int ticks = 0;
  {
    Ticker ticker(1ms, [&] {
      std::lock_guard lock(mutex);
      ++ticks;
      ticked.notify_all();
    });
    std::unique_lock lock(mutex);
    ticked.wait(lock, [&] { return ticks >= 3; });
  }
  // Once destroyed, it never calls again: what the call used may go away now.
  std::lock_guard lock(mutex);
  EXPECT_GE(ticks, 3);
}

// ---- the FIFO async mutex ----

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(asio::co_spawn(
        task_executor(),
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          std::lock_guard lock(order_mutex);
          order.push_back(i);
        },
        asio::use_future));
    // Each waiter holds its place in the queue before the next one asks.
    while (mutex.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  EXPECT_FALSE(mutex.try_lock());
  first->release();
  for (auto& w : waiters) w.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, BlockingWaitersQueueInTheSameOrderAsCoroutines) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  std::vector<int> order;
  std::mutex order_mutex;
  auto note = [&](int i) {
    std::lock_guard lock(order_mutex);
    order.push_back(i);
  };
  std::vector<std::thread> threads;
  std::vector<std::future<void>> coroutines;
  for (int i = 0; i < 6; ++i) {
    if (i % 2 == 0) {
      threads.emplace_back([&, i] {
        auto guard = mutex.lock_blocking();
        ASSERT_TRUE(guard);
        note(i);
      });
    } else {
      coroutines.push_back(asio::co_spawn(
          task_executor(),
          [&, i]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            note(i);
          },
          asio::use_future));
    }
    // Each waiter holds its place in the queue before the next one asks.
    while (mutex.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  EXPECT_FALSE(mutex.try_lock());
  std::thread([g = std::move(*first)]() mutable { g.release(); }).join();  // released on another thread
  for (auto& t : threads) t.join();
  for (auto& c : coroutines) c.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(mutex.waiting(), 0u);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ABlockingWaiterThatIsStoppedGivesUpItsPlace) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::stop_source stop;
  std::optional<AsyncMutex::Guard> gave_up_result;
  std::thread gives_up([&] { gave_up_result = mutex.lock_blocking(stop.get_token()); });
  while (mutex.waiting() < 1) std::this_thread::yield();
  std::atomic<bool> got{false};
  std::thread waits([&] {
    auto guard = mutex.lock_blocking();
    got = guard.has_value();
  });
  while (mutex.waiting() < 2) std::this_thread::yield();
  // The first waiter gives up while it is still queued ahead of the second.
  stop.request_stop();
  gives_up.join();
  EXPECT_FALSE(gave_up_result);
  EXPECT_EQ(mutex.waiting(), 1u);
  held->release();
  waits.join();  // the abandoned place was skipped, so the later waiter still gets the lock
  EXPECT_TRUE(got);
  EXPECT_TRUE(mutex.try_lock());

  // Asked to stop before it asks: it does not wait at all while the lock is held.
  auto again = mutex.try_lock();
  ASSERT_TRUE(again);
  std::stop_source early;
  early.request_stop();
  EXPECT_FALSE(mutex.lock_blocking(early.get_token()));
  EXPECT_EQ(mutex.waiting(), 0u);
}

TEST(AsyncMutex, AWaiterThatTimesOutLeavesTheQueueAndTheGuardMayEndOnAnyThread) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  // Gives up while the lock is held: it never holds the lock.
  const bool got_it = run([&]() -> asio::awaitable<bool> {
    auto guard = co_await within(1ms, mutex.lock());
    co_return guard.has_value();
  }());
  EXPECT_FALSE(got_it);
  EXPECT_EQ(mutex.waiting(), 0u);

  auto later = asio::co_spawn(
      task_executor(), [&]() -> asio::awaitable<bool> { co_return (co_await mutex.lock()).owns(); }, asio::use_future);
  while (mutex.waiting() < 1) std::this_thread::yield();
  std::thread([g = std::move(*held)]() mutable { g.release(); }).join();
  EXPECT_TRUE(later.get());
  EXPECT_TRUE(mutex.try_lock());
}

// Work outside the base and the shell runs on this API: no thread of its own left to run on
// (".detach()") and no hand-made promise a thread waits on. The line of every use shows here.
TEST(TaskRule, NoDetachedThreadOrPromiseOutsideTheBaseAndTheShell) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(TD_SOURCE_DIR) / "src";
  std::vector<std::string> uses;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto extension = entry.path().extension();
    if (extension != ".cpp" && extension != ".h") continue;
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    if (relative.starts_with("base/") || relative.starts_with("shell/")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (line.find(".detach()") != std::string::npos || line.find("std::promise") != std::string::npos) {
        uses.push_back(fmt::format("src/{}:{}: {}", relative, number, line));
      }
    }
  }
  EXPECT_EQ(uses, std::vector<std::string>{});
}

}  // namespace
}  // namespace td::base
