#pragma once

// A test clock for code that paces itself for ever (Codex's gate watch, swapper and boot repair):
// every wait moves time on at once by its length, as the skip mode of td::test::TestClock does,
// and is recorded; a wait the test did not allow ends the loop by throwing the test's own stop.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "support/test_clock.h"

namespace td::test {

class StoppingClock final : public base::Clock {
 public:
  base::TimePoint now() const override { return inner_.now(); }
  base::WallTime wall_now() const override { return inner_.wall_now(); }
  void advance(base::Duration by) { inner_.advance(by); }

  // Called before each wait with its length; what it throws ends the waiting code there.
  void on_wait(std::function<void(base::Duration)> check) {
    std::lock_guard lock(mutex_);
    check_ = std::move(check);
  }
  // Allows that many more waits, then throws `stop` from the next one.
  template <class Stop>
  void allow_waits(int count, Stop stop) {
    on_wait([left = std::make_shared<std::atomic<int>>(count), stop](base::Duration) {
      if ((*left)-- <= 0) throw stop;
    });
  }
  std::vector<base::Duration> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  void forget_waits() {
    std::lock_guard lock(mutex_);
    waits_.clear();
  }

  boost::asio::awaitable<void> sleep_for(base::Duration duration) override {
    note(duration);
    co_await inner_.sleep_for(duration);
  }
  bool block_for(base::Duration duration, std::stop_token stop = {}) override {
    note(duration);
    return inner_.block_for(duration, stop);
  }

 private:
  void note(base::Duration duration) {
    std::function<void(base::Duration)> check;
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(duration);
      check = check_;
    }
    if (check) check(duration);
  }

  TestClock inner_;
  mutable std::mutex mutex_;
  std::vector<base::Duration> waits_;
  std::function<void(base::Duration)> check_;
};

}  // namespace td::test
