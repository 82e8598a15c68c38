#pragma once

// The one clock of the program. Everything that waits, times out or reads the time asks a Clock
// it was handed in its constructor, so that a test can hand in a clock of its own (tests/support/
// test_clock.h) and move time on instead of waiting for it, and nothing carries a clock of its own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace td::base {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time, for spans and deadlines.
  virtual TimePoint now() const = 0;
  // The wall clock, for what is stored or shown.
  virtual WallTime wall_now() const = 0;
  // The wall clock as Unix milliseconds (0 before 1970).
  std::uint64_t unix_ms() const;

  // Suspends the calling coroutine for the duration. Cancellable like an asio timer: a time limit
  // around it (within) ends it at once with operation_aborted.
  virtual boost::asio::awaitable<void> sleep_for(Duration duration) = 0;
  // For blocking code (a blocking-pool job, a thread of its own): waits for the duration, or less
  // when the token asks to stop. Whether it waited the whole duration.
  virtual bool block_for(Duration duration, std::stop_token stop = {}) = 0;

 protected:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
};

// The machine's clocks. The program's owners are handed this one from entry/; it lives for the
// whole process.
Clock& system_clock();

// What `within` answers: the operation's value, or nothing when the limit came first (for an
// operation without a value: whether it finished in time).
template <class T>
using WithinResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// Races the operation against a time limit on `clock`. When the limit comes first the operation
// is cancelled (it must honour cancellation, as timers, sockets, post_blocking and the main-thread
// hop do) and the answer is empty. An exception of the operation is rethrown here.
template <class T>
boost::asio::awaitable<WithinResult<T>> within(Clock& clock, Duration limit, boost::asio::awaitable<T> operation) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    auto [order, error, limit_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(operation), asio::deferred),
                                                         asio::co_spawn(executor, clock.sleep_for(limit), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)limit_error;
    if (order[0] != 0) co_return false;
    if (error) std::rethrow_exception(error);
    co_return true;
  } else {
    // co_spawn wants a value it can make without the operation; an optional always can be.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    auto [order, error, value, limit_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, wrapped(std::move(operation)), asio::deferred),
            asio::co_spawn(executor, clock.sleep_for(limit), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)limit_error;
    if (order[0] != 0) co_return std::nullopt;
    if (error) std::rethrow_exception(error);
    co_return std::move(value);
  }
}

}  // namespace td::base
