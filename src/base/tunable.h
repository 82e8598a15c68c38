#pragma once

// A process-wide value that tests replace for a while (the waits and limits of a component): read
// as a whole copy under a lock, so a reader never sees half of a change.

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace td::base {

template <class T>
class Tunable {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  void reset() { set(T{}); }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// Waits through the test's replacement when one is given, else really sleeps.
inline void pause_for(const std::function<void(std::chrono::milliseconds)>& sleep, std::chrono::milliseconds wait) {
  if (sleep) {
    sleep(wait);
  } else if (wait.count() > 0) {
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace td::base
