#pragma once

// The state a component keeps in one static: the value and the mutex that guards it. Every read
// and change of `value` holds `mutex`.

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

namespace td::base {

template <typename T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

// A value that threads only ever set and read whole, so no caller needs the mutex itself. Its
// default is constant-initialised, so one can stand at namespace scope (constinit) with no order
// of static initialisation to mind.
template <typename T>
class Locked {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A value kept with when it was taken, for a cache that answers from it while it is fresh.
template <typename T>
struct Taken {
  std::optional<T> value;
  std::chrono::steady_clock::time_point at{};

  // Kept less than `limit` ago.
  bool fresh(std::chrono::steady_clock::duration limit) const {
    return value && std::chrono::steady_clock::now() - at < limit;
  }
  void keep(T kept) {
    value = std::move(kept);
    at = std::chrono::steady_clock::now();
  }
};

}  // namespace td::base
