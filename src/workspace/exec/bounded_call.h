#pragma once

// Runs a blocking call on a thread of its own and waits for it at most `limit`. A call that
// outlives the limit is left to finish on its own and its result is dropped, so the work it does
// must be bounded by itself too (file reads, requests with their own time limits).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace td::workspace {

template <class Fn>
auto bounded_call(Fn fn, std::chrono::milliseconds limit) -> std::optional<decltype(fn())> {
  using T = decltype(fn());
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> value;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, fn = std::move(fn)]() mutable {
    T value = fn();
    std::lock_guard lk(shared->mutex);
    shared->value = std::move(value);
    shared->done.notify_all();
  }).detach();
  std::unique_lock lk(shared->mutex);
  shared->done.wait_for(lk, limit, [&] { return shared->value.has_value(); });
  return std::move(shared->value);
}

}  // namespace td::workspace
