#pragma once

// A test clock for code that paces its retries and probes: every wait is noted and ends at once,
// its time moved on by the wait's length.

#include <chrono>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace td::workspace::testing {

// A clock that notes every wait and ends it at once, its time moved on by the wait's length.
class NotingClock final : public base::Clock {
 public:
  base::TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return base::TimePoint{} + elapsed_;
  }
  base::WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  boost::asio::awaitable<void> sleep_for(base::Duration duration) override {
    note(duration);
    co_return;
  }
  bool block_for(base::Duration duration, std::stop_token) override {
    note(duration);
    std::lock_guard lock(mutex_);
    blocking_.push_back(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    return true;
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  // The blocking waits alone, in whole seconds: how the image tests read a paced retry.
  std::vector<long> blocking_seconds() const {
    std::lock_guard lock(mutex_);
    return blocking_;
  }

 private:
  void note(base::Duration duration) {
    std::lock_guard lock(mutex_);
    waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    elapsed_ += duration;
  }
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
  std::vector<long> blocking_;
  base::Duration elapsed_{};
};

}  // namespace td::workspace::testing
