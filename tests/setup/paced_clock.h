#pragma once

// A clock whose every wait ends at once, having moved the clock on by its length (as the test
// clock in skip mode does), and whose waits the test sees: each is recorded, and told to a hook
// before it ends, so that a test can change the world between two passes of a loop.

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "support/test_clock.h"

namespace td::setup::testing {

class PacedClock final : public base::Clock {
 public:
  using Ms = std::chrono::milliseconds;

  // `on_wait` is called with each wait's length (on the waiting thread) before the wait ends.
  explicit PacedClock(std::function<void(Ms wait)> on_wait = {}) : on_wait_(std::move(on_wait)) {}

  base::TimePoint now() const override { return inner_.now(); }
  base::WallTime wall_now() const override { return inner_.wall_now(); }
  boost::asio::awaitable<void> sleep_for(base::Duration duration) override {
    note(duration);
    co_await inner_.sleep_for(duration);
  }
  bool block_for(base::Duration duration, std::stop_token stop = {}) override {
    note(duration);
    return inner_.block_for(duration, stop);
  }

  // Moves the clock on without a wait (time passing elsewhere).
  void advance(base::Duration by) { inner_.advance(by); }
  void set_wall(base::WallTime wall) { inner_.set_wall(wall); }

  std::vector<Ms> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  void note(base::Duration duration) {
    const Ms wait = std::chrono::duration_cast<Ms>(duration);
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(wait);
    }
    if (on_wait_) on_wait_(wait);
  }

  const std::function<void(Ms)> on_wait_;
  td::test::TestClock inner_;
  mutable std::mutex mutex_;
  std::vector<Ms> waits_;
};

}  // namespace td::setup::testing
