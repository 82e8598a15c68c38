#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace td::shell {

// Records the calling thread as the one that runs the GTK main loop. Called once by the shell.
void mark_main_thread();

// True on the thread that runs the GTK main loop.
bool is_main_thread();

// Runs fn on the main thread: at once when called there, otherwise queued to the main loop
// (a source on the default main context). Never blocks.
void post_to_main(std::function<void()> fn);

// Runs fn on the main thread and answers its result (or exception) through a future. Do not
// wait on the future from the main thread unless is_main_thread() was false for the call.
template <class F>
auto on_main(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post_to_main([promise, fn = std::forward<F>(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future;
}

}  // namespace td::shell
