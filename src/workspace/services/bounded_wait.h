#pragma once

// Waiting at most a limit for a blocking call from a coroutine: the call runs on the blocking pool
// and signals its end on a one-shot channel that the coroutine races against a timer. When the
// limit passes first the coroutine goes on with nothing; the call finishes on its own (its own
// limits bound it) and its result is dropped. Nothing blocks an async worker.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/blocking_call.h"

namespace td::workspace {

template <class Fn>
boost::asio::awaitable<std::optional<std::invoke_result_t<Fn>>> call_within(Fn fn, std::chrono::milliseconds limit) {
  using Result = std::invoke_result_t<Fn>;
  using Done = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Shared {
    explicit Shared(boost::asio::any_io_executor ex) : done(ex, 1) {}
    std::mutex mutex;
    std::optional<Result> value;
    Done done;
  };
  auto executor = co_await boost::asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(executor);
  boost::asio::post(net::blocking_pool(), [shared, fn = std::move(fn)]() mutable {
    std::optional<Result> result;
    try {
      result.emplace(fn());
    } catch (...) {
      // A call that throws leaves the waiter to its limit, like one that never ends.
    }
    {
      std::lock_guard lk(shared->mutex);
      shared->value = std::move(result);
    }
    shared->done.try_send(boost::system::error_code{});
  });
  boost::asio::steady_timer timer(executor, limit);
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (shared->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
            timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  std::lock_guard lk(shared->mutex);
  co_return std::move(shared->value);
}

// A pause of a coroutine (never a blocking sleep).
boost::asio::awaitable<void> pause_for(std::chrono::milliseconds wait);

}  // namespace td::workspace
