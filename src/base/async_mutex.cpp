#include "base/async_mutex.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <stdexcept>

#include "base/tasks.h"

namespace td::base {
namespace {

// A waiter on a blocking thread: answered as a coroutine waiter is, woken through a condition.
class BlockingWaiter final : public detail::PendingAnswer<void> {
 public:
  bool finish(std::exception_ptr error, std::optional<std::monostate> value) override {
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      done_ = true;
      granted_ = !error && value.has_value();
    }
    woken_.notify_all();
    return true;
  }
  bool finished() override {
    std::lock_guard lock(mutex_);
    return done_;
  }
  // Until answered or stopped; true when answered.
  bool wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return woken_.wait(lock, stop, [&] { return done_; });
  }
  bool granted() {
    std::lock_guard lock(mutex_);
    return granted_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any woken_;
  bool done_ = false;
  bool granted_ = false;
};

}  // namespace

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto start = [this](Answer<void> granted) {
    std::lock_guard lock(mutex_);
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      granted();
      return;
    }
    // Waiters that gave up stay queued until their turn; drop them now so the queue stays short.
    std::erase_if(waiters_, [](const Answer<void>& waiter) { return waiter.settled(); });
    waiters_.push_back(std::move(granted));
  };
  co_await await_answer<void>(std::move(start));
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::lock_blocking(std::stop_token stop) {
  detail::expect_blocking_caller("AsyncMutex::lock_blocking");
  auto waiter = std::make_shared<BlockingWaiter>();
  {
    std::lock_guard lock(mutex_);
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      return Guard(this);
    }
    std::erase_if(waiters_, [](const Answer<void>& queued) { return queued.settled(); });
    waiters_.push_back(Answer<void>(waiter));
  }
  if (waiter->wait(stop)) {
    if (waiter->granted()) return Guard(this);
    return std::nullopt;
  }
  // Stopped: leave the queue, unless the lock was handed over in the meantime.
  if (waiter->finish(std::make_exception_ptr(std::runtime_error("stopped while waiting for the lock")), std::nullopt)) {
    return std::nullopt;
  }
  return waiter->granted() ? std::optional<Guard>(Guard(this)) : std::nullopt;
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
