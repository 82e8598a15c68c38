#pragma once

// The state a component keeps behind one function-local static: the value and the mutex that
// guards it. Every read and change of `value` holds `mutex`.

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
