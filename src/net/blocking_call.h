#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace td::net {

// The threads on which blocking calls (libcurl, child processes, big files) run, so that they
// never stall an async worker. Lives for the whole process.
boost::asio::thread_pool& blocking_pool();

// Runs fn on the blocking pool and resumes the calling coroutine with its result (an exception
// of fn is rethrown in the caller). Build fn before the co_await expression.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> blocking_call(Fn fn) {
  using Result = std::invoke_result_t<Fn>;
  auto initiate = [](auto handler, Fn work) {
    boost::asio::post(blocking_pool(), [handler = std::move(handler), work = std::move(work)]() mutable {
      std::exception_ptr error;
      std::optional<Result> result;
      try {
        result.emplace(work());
      } catch (...) {
        error = std::current_exception();
      }
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor, [handler = std::move(handler), error, result = std::move(result)]() mutable {
        std::move(handler)(error, std::move(result));
      });
    });
  };
  std::optional<Result> result =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(std::exception_ptr, std::optional<Result>)>(
          initiate, boost::asio::use_awaitable, std::move(fn));
  co_return std::move(*result);
}

}  // namespace td::net
