#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/tasks.h"
#include "shell/main_thread.h"

namespace td::shell {

// For blocking code behind a synchronous interface (a blocking-pool job; never a coroutine or a
// thread of the run time, which co_await on_main_async instead): runs fn on the main thread and
// waits for its value at most `limit`. On the main thread fn runs at once. Nothing when the limit
// came first; fn may still run later, on its own copy of what it holds. fn's exception is
// rethrown here.
template <class F>
std::optional<std::invoke_result_t<F&>> wait_on_main(F fn, std::chrono::milliseconds limit) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "wait_on_main answers a value");
  if (is_main_thread()) return fn();
  auto outcome = std::make_shared<base::detail::BlockingOutcome<R>>();
  post_to_main([outcome, fn = std::move(fn)]() mutable { outcome->run(fn); });
  if (!outcome->wait_for(limit)) return std::nullopt;
  return outcome->take();
}

}  // namespace td::shell
