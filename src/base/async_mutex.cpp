#include "base/async_mutex.h"

#include <algorithm>

namespace td::base {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await await_answer<void>([this](Answer<void> granted) {
    std::lock_guard lock(mutex_);
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      granted();
      return;
    }
    // Waiters that gave up stay queued until their turn; drop them now so the queue stays short.
    std::erase_if(waiters_, [](const Answer<void>& waiter) { return waiter.settled(); });
    waiters_.push_back(std::move(granted));
  });
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  std::erase_if(waiters_, [](const Answer<void>& waiter) { return waiter.settled(); });
  if (locked_ || !waiters_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiting() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [](const Answer<void>& waiter) { return !waiter.settled(); }));
}

void AsyncMutex::unlock() {
  std::lock_guard lock(mutex_);
  // The lock passes straight to the first waiter still waiting; one that was cancelled in the
  // meantime refuses it and the next one gets it.
  while (!waiters_.empty()) {
    Answer<void> next = std::move(waiters_.front());
    waiters_.pop_front();
    if (next()) return;
  }
  locked_ = false;
}

}  // namespace td::base
