#pragma once

// A test clock whose every wait moves time on at once, as the test clock's skip mode does, after
// telling the test how long it was asked to wait: a test meets an owner's pauses here (the page
// listeners see a new tab at the third pause, a folder is back after the second) without a hook
// of its own in the code under test.

#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "support/test_clock.h"

namespace td::ai::testing {

class PacedClock final : public base::Clock {
 public:
  using Pause = std::function<void(base::Duration)>;

  explicit PacedClock(Pause pause = {}) : pause_(std::move(pause)) {}

  // What the waits from now on tell; empty: nothing.
  void on_pause(Pause pause) {
    std::lock_guard lock(mutex_);
    pause_ = std::move(pause);
  }

  base::TimePoint now() const override { return time_.now(); }
  base::WallTime wall_now() const override { return time_.wall_now(); }
  // Moves time on without a wait (a test's own step).
  void advance(base::Duration by) { time_.advance(by); }

  boost::asio::awaitable<void> sleep_for(base::Duration duration) override {
    tell(duration);
    co_await time_.sleep_for(duration);
  }
  bool block_for(base::Duration duration, std::stop_token stop = {}) override {
    tell(duration);
    return time_.block_for(duration, stop);
  }

 private:
  void tell(base::Duration duration) {
    Pause pause;
    {
      std::lock_guard lock(mutex_);
      pause = pause_;
    }
    if (pause) pause(duration);
  }

  std::mutex mutex_;
  Pause pause_;
  test::TestClock time_;
};

// The machine's clock, but for the waits a test takes: `take` is asked about every coroutine's
// wait and answers (when it is ready to) whether it took it; a wait it took passes then and moves
// this clock on by its length (the test has done what the time would have brought), every other
// one is waited out for real, as are the waits of blocking code.
class PickedClock final : public base::Clock {
 public:
  using Take = std::function<boost::asio::awaitable<bool>(base::Duration)>;

  explicit PickedClock(Take take) : take_(std::move(take)) {}

  base::TimePoint now() const override { return base::system_clock().now() + taken(); }
  base::WallTime wall_now() const override {
    return base::system_clock().wall_now() + std::chrono::duration_cast<base::WallTime::duration>(taken());
  }

  boost::asio::awaitable<void> sleep_for(base::Duration duration) override {
    if (co_await take_(duration)) {
      std::lock_guard lock(mutex_);
      taken_ += duration;
      co_return;
    }
    co_await base::system_clock().sleep_for(duration);
  }
  bool block_for(base::Duration duration, std::stop_token stop = {}) override {
    return base::system_clock().block_for(duration, stop);
  }

 private:
  base::Duration taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }

  const Take take_;
  mutable std::mutex mutex_;
  base::Duration taken_{};
};

}  // namespace td::ai::testing
