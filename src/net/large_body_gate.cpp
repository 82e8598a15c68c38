/*
 * Hands out a bounded number of permits to coroutines. acquire() turns the coroutine's
 * continuation into a handler, then either counts a permit and resumes it or queues it. A Permit
 * that goes calls pass_on(), which resumes the oldest waiter or lowers the count. One mutex guards
 * the count and the queue, and it is released before a handler is resumed.
 */
#include "net/large_body_gate.h"

#include <algorithm>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace td::net {
namespace {

namespace asio = boost::asio;

// Runs a waiter's continuation on its own executor, never inside the caller's.
template <class Handler>
void resume(Handler handler) {
  auto executor = asio::get_associated_executor(handler);
  asio::prefer(executor, asio::execution::blocking.never).execute([h = std::move(handler)]() mutable {
    std::move(h)();
  });
}

}  // namespace

LargeBodyGate::Permit& LargeBodyGate::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held here goes back first; overwriting gate_ would leave its place counted for
    // good.
    release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void LargeBodyGate::Permit::release() {
  if (LargeBodyGate* gate = std::exchange(gate_, nullptr)) gate->pass_on();
}

asio::awaitable<LargeBodyGate::Permit> LargeBodyGate::acquire(std::size_t capacity) {
  capacity = std::max<std::size_t>(capacity, 1);
  auto initiate = [this, capacity](auto handler) {
    std::unique_lock lock(mutex_);
    // The queue must be empty as well, since callers may pass different capacities: with two
    // permits out and a waiter queued at capacity 2, a newcomer with capacity 3 still queues
    // behind it.
    if (in_use_ < capacity && waiting_.empty()) {
      ++in_use_;
      lock.unlock();
      resume(std::move(handler));
      return;
    }
    waiting_.emplace_back(std::move(handler));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
  co_return Permit(this);
}

std::size_t LargeBodyGate::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

void LargeBodyGate::pass_on() {
  std::unique_lock lock(mutex_);
  if (waiting_.empty()) {
    --in_use_;
    return;
  }
  // The permit goes straight to the first waiter: in_use_ stays as it is.
  auto next = std::move(waiting_.front());
  waiting_.pop_front();
  lock.unlock();
  resume(std::move(next));
}

}  // namespace td::net
