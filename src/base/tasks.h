#pragma once

// The one task API of the program: the shared async run time, the blocking pool, timers and time
// limits. Tasks are coroutines (boost::asio::awaitable); nothing here blocks a run-time thread.
// The FIFO async mutex is in async_mutex.h, the callback bridge under all of it in
// async_answer.h.

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_answer.h"
#include "base/clock.h"
#include "base/slot.h"

namespace td::base {

// The shared async run time: one small thread pool for every coroutine task of the process. It
// lives for the whole process (tasks that wait for hours must not hold up its end). Never block
// one of its threads.
boost::asio::thread_pool& runtime();

// Where a task runs: a strand of its own on the run time. The parallel waits inside a task (a time
// limit, `a || b`) complete their halves on whichever pool thread is free, and Asio's cancellation
// bookkeeping behind them is only safe when those halves cannot run at the same time.
inline boost::asio::strand<boost::asio::thread_pool::executor_type> task_executor() {
  return boost::asio::make_strand(runtime());
}

// The threads for blocking work (libcurl, child processes, big files), apart from the run time so
// that blocking never stalls it. Lives for the whole process.
boost::asio::thread_pool& blocking_pool();

// The text of an exception: what() for standard exceptions, texts as they are, otherwise
// "<non-string panic payload>".
std::string exception_text(std::exception_ptr error);

// How an exception that escapes a task is reported. The fallback logs it as a panic of the task
// ("[PANIC] thread='{task}' at <unknown>: {message}"); entry/services.cpp installs the
// application's panic report, which also tells telemetry.
struct TaskFailureReporter {
  std::function<void(std::string_view task, std::string_view message)> report;
};
Slot<TaskFailureReporter>& task_failure_reporter();
void report_task_failure(std::string_view task, std::exception_ptr error);

// Starts a task on the run time that nobody awaits: an awaitable, or a function object that
// returns one (co_spawn keeps the function object, and so its captures, alive while the task
// runs). An exception that escapes it is reported as a panic of the task named `name`.
namespace detail {
void spawned_task_started(std::string_view name);
void spawned_task_ended(std::string_view name);
}  // namespace detail

template <class Task>
void spawn_task(std::string name, Task&& task) {
  detail::spawned_task_started(name);
  boost::asio::co_spawn(task_executor(), std::forward<Task>(task),
                        [name = std::move(name)](std::exception_ptr error, auto&&...) {
                          if (error) report_task_failure(name, error);
                          detail::spawned_task_ended(name);
                        });
}

// Waits, at most `limit`, until no task started by spawn_task runs any more (counting the tasks
// those start while it waits). For an end of the process that must not tear down the state a
// follow-up task still uses: a test suite's tear-down, the program's exit. Never call it on a
// thread of the run time. Whether they all ended; when not, the log names those still running.
bool wait_for_spawned_tasks(Duration limit);

namespace detail {
// Names the pool thread after the job it runs (what `top -H` and a debugger show) until the job
// ends.
class BlockingJobName {
 public:
  explicit BlockingJobName(std::string_view name);
  ~BlockingJobName();
  BlockingJobName(const BlockingJobName&) = delete;
  BlockingJobName& operator=(const BlockingJobName&) = delete;
};
// Debug builds stop when blocking code waits on a thread of the run time.
void expect_blocking_caller(std::string_view what);
}  // namespace detail

// Runs fn on the pool (a pool of threads for blocking work that lives for the whole process) and
// resumes the awaiting coroutine on its own executor with fn's result; an exception of fn is
// rethrown in the coroutine. Cancelling the wait (a time limit) resumes the coroutine at once; fn
// still runs to its end on the pool and its result is dropped, so fn must end by itself (its own
// time limits). Work that any outside caller can start and keep waiting gets a pool of its own, so
// that it never takes the threads everything else blocks on.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> post_blocking_on(boost::asio::thread_pool& pool, std::string name,
                                                                   Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  return await_answer<R>([&pool, name = std::move(name), fn = std::move(fn)](Answer<R> answer) mutable {
    boost::asio::post(pool, [name = std::move(name), fn = std::move(fn), answer]() mutable {
      detail::BlockingJobName named(name);
      answer_with(answer, fn);
    });
  });
}

// post_blocking_on the shared blocking pool.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> post_blocking(std::string name, Fn fn) {
  return post_blocking_on(blocking_pool(), std::move(name), std::move(fn));
}

// Runs fn on the pool (the blocking pool when none is named) as a task that nobody awaits; an
// exception that escapes fn is reported as a panic of the task.
template <class Fn>
void spawn_blocking_on(boost::asio::thread_pool& pool, std::string name, Fn fn) {
  auto work = post_blocking_on(pool, name, std::move(fn));
  spawn_task(std::move(name), std::move(work));
}
template <class Fn>
void spawn_blocking(std::string name, Fn fn) {
  spawn_blocking_on(blocking_pool(), std::move(name), std::move(fn));
}

// Suspends the calling coroutine for the duration on the system clock (cancellable).
boost::asio::awaitable<void> sleep_for(Duration duration);

// Races the operation against a time limit on the system clock (base/clock.h).
template <class T>
boost::asio::awaitable<WithinResult<T>> within(Duration limit, boost::asio::awaitable<T> operation) {
  return within(system_clock(), limit, std::move(operation));
}

// ---- for blocking code (a blocking-pool job, a thread of its own; never a coroutine, a
// run-time thread or a server thread) ----

namespace detail {
// The outcome of one blocking job that a blocking caller waits for: set once, when the job ends.
template <class R>
class BlockingOutcome {
 public:
  template <class Fn, class... Args>
  void run(Fn& fn, Args&&... args) {
    std::optional<AnswerValue<R>> value;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        fn(std::forward<Args>(args)...);
        value.emplace();
      } else {
        value.emplace(fn(std::forward<Args>(args)...));
      }
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      error_ = error;
      done_ = true;
    }
    ended_.notify_all();
  }
  // Whether the job ended within the limit.
  bool wait_for(Duration limit) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, limit, [&] { return done_; });
  }
  void wait() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return done_; });
  }
  // After the end: the value, or the job's exception rethrown.
  AnswerValue<R> take() {
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::optional<AnswerValue<R>> value_;
  std::exception_ptr error_;
};
}  // namespace detail

// Runs fn(stop) on the blocking pool and waits for it at most `limit`: fn's value, or nothing when
// the limit came first. A wait that runs out asks fn to stop through its token and returns at
// once, so fn must end soon once asked: the blocking waits it makes take the token (the workspace
// command order gives up its place, a child process's group is ended). An exception of fn is
// rethrown here.
template <class Fn>
  requires std::invocable<Fn&, std::stop_token>
WithinResult<std::invoke_result_t<Fn&, std::stop_token>> wait_blocking_within(std::string name, Duration limit,
                                                                              Fn fn) {
  detail::expect_blocking_caller(name);
  using R = std::invoke_result_t<Fn&, std::stop_token>;
  auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
  std::stop_source stop;
  boost::asio::post(blocking_pool(), [name = std::move(name), fn = std::move(fn), outcome,
                                      token = stop.get_token()]() mutable {
    detail::BlockingJobName named(name);
    outcome->run(fn, token);
  });
  if (!outcome->wait_for(limit)) {
    stop.request_stop();
    if constexpr (std::is_void_v<R>) {
      return false;
    } else {
      return std::nullopt;
    }
  }
  if constexpr (std::is_void_v<R>) {
    outcome->take();
    return true;
  } else {
    return outcome->take();
  }
}

// Runs every call at once on the blocking pool and waits for all of them; their values in the
// order of the calls. The first exception is rethrown here, once every call has ended.
// The caller runs every call the pool has not begun by then itself: a caller that is itself a
// pool job would otherwise wait for calls queued behind it and, with every pool thread such a
// caller, none of them would ever run.
template <class Fn>
std::vector<std::invoke_result_t<Fn&>> wait_blocking_all(const std::string& name, std::vector<Fn> calls) {
  detail::expect_blocking_caller(name);
  using R = std::invoke_result_t<Fn&>;
  struct Job {
    explicit Job(Fn&& fn) : call(std::move(fn)) {}
    // Whoever sets it first runs the call: a pool thread or the caller.
    std::atomic<bool> taken{false};
    Fn call;
    detail::BlockingOutcome<R> outcome;
  };
  std::vector<std::shared_ptr<Job>> jobs;
  jobs.reserve(calls.size());
  for (auto& call : calls) {
    auto job = jobs.emplace_back(std::make_shared<Job>(std::move(call)));
    boost::asio::post(blocking_pool(), [name, job] {
      if (job->taken.exchange(true)) return;
      detail::BlockingJobName named(name);
      job->outcome.run(job->call);
    });
  }
  for (auto& job : jobs) {
    if (!job->taken.exchange(true)) job->outcome.run(job->call);
  }
  std::vector<R> values;
  std::exception_ptr first_error;
  for (auto& job : jobs) {
    job->outcome.wait();
    try {
      values.push_back(job->outcome.take());
    } catch (...) {
      if (!first_error) first_error = std::current_exception();
    }
  }
  if (first_error) std::rethrow_exception(first_error);
  return values;
}

// Calls fn every `interval` on the run time (progress lines while blocking code waits) until the
// ticker is destroyed. Once the destructor has returned fn is not running and never runs again,
// so fn may use what the owner's scope holds. An exception of fn is logged and the ticks go on.
class Ticker {
 public:
  Ticker(Duration interval, std::function<void()> fn);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  struct State;  // shared with the ticking task

 private:
  std::shared_ptr<State> state_;
};

}  // namespace td::base
