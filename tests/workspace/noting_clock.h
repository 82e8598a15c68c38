#pragma once

// A test clock that notes the length of every blocking wait made on it, in whole seconds, for the
// tests of code that paces its retries and probes.

#include <chrono>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "support/test_clock.h"

namespace td::workspace::testing {

class NotingClock final : public base::Clock {
 public:
  base::TimePoint now() const override { return clock_.now(); }
  base::WallTime wall_now() const override { return clock_.wall_now(); }
  boost::asio::awaitable<void> sleep_for(base::Duration duration) override { return clock_.sleep_for(duration); }
  bool block_for(base::Duration duration, std::stop_token stop) override {
    {
      std::lock_guard lk(mutex_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    }
    return clock_.block_for(duration, stop);
  }
  std::vector<long> waits() const {
    std::lock_guard lk(mutex_);
    return waits_;
  }

 private:
  td::test::TestClock clock_;
  mutable std::mutex mutex_;
  std::vector<long> waits_;
};

}  // namespace td::workspace::testing
