#pragma once

// A process-wide value that tests replace for a while (the waits and limits of a component): read
// as a whole copy under a lock, so a reader never sees half of a change.

#include <mutex>
#include <utility>

#include "base/pause.h"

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

}  // namespace td::base
