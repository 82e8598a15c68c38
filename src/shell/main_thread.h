#pragma once

#include <functional>
#include <source_location>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async_answer.h"

namespace td::shell {

// Records the calling thread as the one that runs the GTK main loop. Called once by the shell.
void mark_main_thread();

// True on the thread that runs the GTK main loop.
bool is_main_thread();

// At the top of every function that calls GTK or WebKit: a debug build stops (with the caller's
// place in the log) when it runs on another thread than the main loop's. Nothing before the
// shell has marked the main thread, and nothing in release builds.
#ifdef NDEBUG
inline void expect_main_thread(std::source_location = std::source_location::current()) {}
#else
void expect_main_thread(std::source_location where = std::source_location::current());
#endif

// Runs fn on the main thread: at once when called there, otherwise queued to the main loop
// (a source on the default main context). Never blocks.
void post_to_main(std::function<void()> fn);

// From a coroutine: runs fn on the main thread and resumes the coroutine on its own executor
// with fn's result (fn's exception is rethrown there). The coroutine's thread is free meanwhile.
// Cancelling the wait (a time limit) resumes the coroutine at once; fn may still run later.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_main_async(F fn) {
  using R = std::invoke_result_t<F&>;
  return base::await_answer<R>([fn = std::move(fn)](base::Answer<R> answer) mutable {
    post_to_main([fn = std::move(fn), answer]() mutable { base::answer_with(answer, fn); });
  });
}

}  // namespace td::shell
