/*
 * Turns the shell's callback and main-thread operations into awaitables. Each window form wraps
 * its plain counterpart in a lambda; window_job passes that to run_window_job, where the
 * implementation picks the thread, and the answer object resumes the waiting coroutine.
 */
#include "shell/app_shell.h"

#include "base/async_answer.h"

namespace td::shell {

// The result type follows from the operation, so one template serves all the window forms. The
// lambdas hold a bare this, so the shell must outlive jobs still queued.
template <class Op>
boost::asio::awaitable<std::invoke_result_t<Op&>> AppShell::window_job(Op op) {
  using R = std::invoke_result_t<Op&>;
  return base::await_answer<R>([this, op = std::move(op)](base::Answer<R> answer) mutable {
    run_window_job([op = std::move(op), answer]() mutable { base::answer_with(answer, op); });
  });
}

boost::asio::awaitable<AppShell::EvalResult> AppShell::eval_async(std::string label, std::string script) {
  return base::await_answer<EvalResult>(
      [this, label = std::move(label), script = std::move(script)](base::Answer<EvalResult> answer) mutable {
        eval(label, std::move(script), [answer](EvalResult result) { answer(std::move(result)); });
      });
}

boost::asio::awaitable<AppShell::Result> AppShell::show_window_async(std::string label) {
  // This function is no coroutine: its parameters are gone once it returns. The label is therefore
  // moved into the lambda, which keeps the text alive until the job runs.
  return window_job([this, label = std::move(label)] { return show_window(label); });
}

boost::asio::awaitable<AppShell::Result> AppShell::focus_window_async(std::string label) {
  return window_job([this, label = std::move(label)] { return focus_window(label); });
}

boost::asio::awaitable<AppShell::Result> AppShell::attend_window_async(std::string label) {
  return window_job([this, label = std::move(label)] { return attend_window(label); });
}

boost::asio::awaitable<AppShell::Result> AppShell::close_window_async(std::string label) {
  return window_job([this, label = std::move(label)] { return close_window(label); });
}

boost::asio::awaitable<std::vector<std::string>> AppShell::window_labels_async() {
  return window_job([this] { return window_labels(); });
}

boost::asio::awaitable<std::expected<std::string, std::string>> AppShell::window_title_async(std::string label) {
  return window_job([this, label = std::move(label)] { return window_title(label); });
}

}  // namespace td::shell
