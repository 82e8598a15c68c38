#pragma once

// A clock a test moves on itself, handed to an owner in place of base::system_clock().
//
// Two ways of moving on:
// - Skip (the default): every wait moves the clock on by its own length at once, so a loop that
//   polls every second for a minute ends at once, having seen a minute pass. For code whose waits
//   only pace it.
// - Manual: a wait ends when the test has moved the clock past its end with advance(). For a test
//   that must see what happens between two moments (a time limit that has not yet run out).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/clock.h"

namespace td::test {

class TestClock final : public base::Clock {
 public:
  enum class Mode { skip, manual };

  explicit TestClock(Mode mode = Mode::skip,
                     base::WallTime wall_start = base::WallTime(std::chrono::milliseconds(1'767'225'600'000)))
      : mode_(mode), wall_start_(wall_start) {}
  ~TestClock() override {
    // A wait still pending when the test ends is let go, so nothing stays suspended on a clock
    // that is gone.
    std::lock_guard lock(mutex_);
    for (auto& waiter : waiters_) waiter->release(/*fired=*/false);
  }

  base::TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return start_ + elapsed_;
  }
  base::WallTime wall_now() const override {
    std::lock_guard lock(mutex_);
    return wall_start_ + std::chrono::duration_cast<base::WallTime::duration>(elapsed_);
  }

  // Moves the clock on; every wait whose end is now past ends.
  void advance(base::Duration by) {
    std::lock_guard lock(mutex_);
    elapsed_ += std::max(by, base::Duration::zero());
    release_due();
  }
  // Sets the wall clock (as if the user changed it); monotonic time goes on unchanged.
  void set_wall(base::WallTime wall) {
    std::lock_guard lock(mutex_);
    wall_start_ = wall - std::chrono::duration_cast<base::WallTime::duration>(elapsed_);
  }
  // How many waits are pending (manual mode): begun and not yet ended by time or by a stop.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }
  // Waits, in real time at most `limit`, until at least `count` waits are pending: a test's way to
  // know the code has reached its wait before it moves the clock on.
  bool wait_until_waiting(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiters_.size() >= count; });
  }

  boost::asio::awaitable<void> sleep_for(base::Duration duration) override {
    auto executor = co_await boost::asio::this_coro::executor;
    if (mode_ == Mode::skip) {
      advance(duration);
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
      co_return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
    auto waiter = std::make_shared<Waiter>();
    waiter->wake = [timer, executor] {
      boost::asio::dispatch(executor, [timer] { timer->cancel(); });
    };
    if (!enlist(waiter, duration)) co_return;
    auto [error] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    const bool fired = waiter->take_fired();
    withdraw(waiter);
    if (!fired) throw boost::system::system_error(error ? error : boost::asio::error::operation_aborted);
  }

  bool block_for(base::Duration duration, std::stop_token stop = {}) override {
    if (mode_ == Mode::skip) {
      if (stop.stop_requested()) return false;
      advance(duration);
      return true;
    }
    auto waiter = std::make_shared<Waiter>();
    std::mutex mutex;
    std::condition_variable_any woken;
    bool done = false;
    waiter->wake = [&] {
      std::lock_guard lock(mutex);
      done = true;
      woken.notify_all();
    };
    if (!enlist(waiter, duration)) return true;
    {
      std::unique_lock lock(mutex);
      woken.wait(lock, stop, [&] { return done; });
    }
    const bool fired = waiter->take_fired();
    withdraw(waiter);
    return fired;
  }

 private:
  struct Waiter {
    base::Duration due{};
    std::function<void()> wake;
    std::mutex mutex;
    bool released = false;
    bool fired = false;
    void release(bool by_time) {
      std::lock_guard lock(mutex);
      if (released) return;
      released = true;
      fired = by_time;
      wake();
    }
    bool take_fired() {
      std::lock_guard lock(mutex);
      return fired;
    }
  };

  // False when the wait is already over (a zero or negative length).
  bool enlist(const std::shared_ptr<Waiter>& waiter, base::Duration duration) {
    std::lock_guard lock(mutex_);
    if (duration <= base::Duration::zero()) return false;
    waiter->due = elapsed_ + duration;
    waiters_.push_back(waiter);
    changed_.notify_all();
    return true;
  }
  void withdraw(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    waiters_.remove(waiter);
    changed_.notify_all();
  }
  // A wait that has ended leaves the list at once, not when its waker next runs: until then a test
  // counting the pending waits would take it for the next one and move the clock on a second time,
  // past a limit the code has only just begun to wait for.
  void release_due() {
    const auto before = waiters_.size();
    std::erase_if(waiters_, [&](const std::shared_ptr<Waiter>& waiter) {
      if (waiter->due > elapsed_) return false;
      waiter->release(/*fired=*/true);
      return true;
    });
    if (waiters_.size() != before) changed_.notify_all();
  }

  const Mode mode_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  const base::TimePoint start_ = base::TimePoint(std::chrono::hours(1000));
  base::Duration elapsed_{};
  base::WallTime wall_start_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace td::test
