#pragma once

// A clock for a rig test's owners whose jobs outlive the test that started them.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/clock.h"

namespace td::test {

// The machine's clock until a test is over; from then on until the next starts, every wait ends at
// once (those under way too) and the clock moves on as far as the wait would have taken it. The
// jobs a test starts and leaves running (the Explorer guard and the Kimi restore of a mirror
// connection, a job's hook watcher) pace themselves for minutes: so they reach their own ends as
// soon as their test is over, instead of evaluating in the workbench page through the tests that
// follow in one process.
class TestEndClock final : public base::Clock {
 public:
  base::TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return real_now() + skipped_;
  }
  base::WallTime wall_now() const override {
    std::lock_guard lock(mutex_);
    return base::system_clock().wall_now() + std::chrono::duration_cast<base::WallTime::duration>(skipped_);
  }

  boost::asio::awaitable<void> sleep_for(base::Duration duration) override {
    auto executor = co_await boost::asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>();
    waiter->timer = std::make_shared<boost::asio::steady_timer>(executor, duration);
    {
      std::lock_guard lock(mutex_);
      waiter->end = real_now() + skipped_ + std::max(duration, base::Duration::zero());
      if (over_) {
        skip_to(waiter->end);
        waiter->timer.reset();
      } else {
        waiters_.push_back(waiter);
      }
    }
    if (!waiter->timer) {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
      co_return;
    }
    auto [error] = co_await waiter->timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(mutex_);
    waiters_.remove(waiter);
    // Ended by the test's end: as if it had run its length. Ended by its caller (a time limit
    // around it): cancelled, as the machine's clock answers.
    if (error && !waiter->ended_by_test) throw boost::system::system_error(error);
  }

  bool block_for(base::Duration duration, std::stop_token stop = {}) override {
    std::unique_lock lock(mutex_);
    const base::TimePoint end = real_now() + skipped_ + std::max(duration, base::Duration::zero());
    const auto real_end = std::chrono::steady_clock::now() + duration;
    changed_.wait_until(lock, stop, real_end, [&] { return over_; });
    if (stop.stop_requested()) return false;
    skip_to(end);
    return true;
  }

  // The test is over (true): every wait ends now. Or the next one starts (false).
  void set_over(bool over) {
    std::lock_guard lock(mutex_);
    over_ = over;
    if (!over) return;
    for (const auto& waiter : waiters_) {
      waiter->ended_by_test = true;
      skip_to(waiter->end);
      boost::asio::post(waiter->timer->get_executor(), [timer = waiter->timer] { timer->cancel(); });
    }
    changed_.notify_all();
  }

 private:
  struct Waiter {
    std::shared_ptr<boost::asio::steady_timer> timer;
    base::TimePoint end{};
    bool ended_by_test = false;
  };

  static base::TimePoint real_now() { return base::system_clock().now(); }
  // Moves the clock on so that it reads at least `end` (callers hold the mutex).
  void skip_to(base::TimePoint end) {
    const base::TimePoint at = real_now() + skipped_;
    if (end > at) skipped_ += end - at;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool over_ = false;
  base::Duration skipped_{};
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace td::test
