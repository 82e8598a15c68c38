#pragma once

// A wake-up for the coroutines waiting at the moment it is signalled: nothing is stored for a
// later waiter (a census that came while nobody waited is read from its store, not from here).

#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async_answer.h"
#include "base/clock.h"
#include "base/tasks.h"

namespace td::base {

class Notify {
 public:
  // Wakes every coroutine waiting now.
  void notify_waiters() {
    std::vector<Answer<void>> woken;
    {
      std::lock_guard lock(mutex_);
      woken.swap(waiters_);
    }
    for (const auto& answer : woken) answer();
  }

  // Waits for the next signal, at most `limit` on the clock: whether a signal came.
  boost::asio::awaitable<bool> wait_for(Clock& clock, Duration limit) {
    auto start = [this](Answer<void> answer) {
      std::lock_guard lock(mutex_);
      // Waits that timed out leave settled answers behind; they go as new waiters come.
      std::erase_if(waiters_, [](const Answer<void>& waiter) { return waiter.settled(); });
      waiters_.push_back(std::move(answer));
    };
    co_return co_await within(clock, limit, await_answer<void>(std::move(start)));
  }
  boost::asio::awaitable<bool> wait_for(Duration limit) { return wait_for(system_clock(), limit); }

 private:
  std::mutex mutex_;
  std::vector<Answer<void>> waiters_;
};

}  // namespace td::base
