#pragma once

// A test clock whose every wait moves time on at once, as the test clock's skip mode does, after
// telling the test how long it was asked to wait: a test meets an owner's pauses here (the page
// listeners see a new tab at the third pause, a folder is back after the second) without a hook
// of its own in the code under test.

#include <functional>
#include <mutex>
#include <optional>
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

// A clock for the waits a test takes: `take` is asked about every coroutine's wait and answers
// (when it is ready to) how far the wait moved the clock when it took it; a wait it took ends
// then (the test has done what the time would have brought), every other one is waited out on the
// machine's clock, as are the waits of blocking code. Its time is the machine's moved on by the
// waits taken, or (Time::taken) only what the waits taken moved it.
class PickedClock final : public base::Clock {
 public:
  enum class Time { machine, taken };
  using Take = std::function<boost::asio::awaitable<std::optional<base::Duration>>(base::Duration)>;

  explicit PickedClock(Take take, Time time = Time::machine) : take_(std::move(take)), time_(time) {}

  base::TimePoint now() const override {
    return (time_ == Time::machine ? base::system_clock().now() : base::TimePoint(std::chrono::hours(1000))) + taken();
  }
  base::WallTime wall_now() const override {
    return base::system_clock().wall_now() + std::chrono::duration_cast<base::WallTime::duration>(taken());
  }

  boost::asio::awaitable<void> sleep_for(base::Duration duration) override {
    if (const std::optional<base::Duration> moved = co_await take_(duration)) {
      std::lock_guard lock(mutex_);
      taken_ += *moved;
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
  const Time time_;
  mutable std::mutex mutex_;
  base::Duration taken_{};
};

// What a PickedClock takes when every wait but those of one length pass at once: a time limit of
// that length is waited out on the machine's clock, so that it never ends before a stand-in's
// answer it races, while the pauses around it move the clock on by their lengths.
inline PickedClock::Take taking_all_but(base::Duration machine) {
  return [machine](base::Duration duration) -> boost::asio::awaitable<std::optional<base::Duration>> {
    if (duration == machine) co_return std::nullopt;
    co_return duration;
  };
}

// A clock whose time is another's and whose waits are a third's: the time a test moves by hand
// (the prompt jobs' stamps and windows) while the waits go as another test clock takes them.
class SplitClock final : public base::Clock {
 public:
  SplitClock(const base::Clock& time, base::Clock& waits) : time_(time), waits_(waits) {}

  base::TimePoint now() const override { return time_.now(); }
  base::WallTime wall_now() const override { return time_.wall_now(); }
  boost::asio::awaitable<void> sleep_for(base::Duration duration) override { return waits_.sleep_for(duration); }
  bool block_for(base::Duration duration, std::stop_token stop = {}) override {
    return waits_.block_for(duration, stop);
  }

 private:
  const base::Clock& time_;
  base::Clock& waits_;
};

}  // namespace td::ai::testing
