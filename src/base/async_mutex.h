#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async_answer.h"

namespace td::base {

// A mutex for coroutines: lock() suspends the coroutine (never a thread) and waiters get the lock
// in the order they asked. The guard releases it when destroyed, on whichever thread that
// happens. A waiter that is cancelled while queued (a time limit, a dropped request) leaves the
// queue without ever holding the lock. Blocking code that must wait for the same lock queues in
// the same order with lock_blocking.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool owns() const { return mutex_ != nullptr; }
    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  // For blocking code (a blocking-pool job, a thread of its own; never a coroutine or a run-time
  // thread): waits on this thread, in the same queue as lock(). None when `stop` was asked before
  // the lock came; the waiter then leaves the queue.
  std::optional<Guard> lock_blocking(std::stop_token stop = {});
  // The lock at once, or nothing when it is held or others wait for it.
  std::optional<Guard> try_lock();
  // How many coroutines wait for the lock (diagnostics and tests).
  std::size_t waiting();

 private:
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<Answer<void>> waiters_;
};

}  // namespace td::base
