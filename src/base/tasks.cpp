#include "base/tasks.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.h"

namespace td::base {

namespace {

constexpr const char* kBlockingThreadName = "td-blocking";

void set_own_thread_name(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace

boost::asio::thread_pool& runtime() {
  // Never destroyed: tasks that wait for hours must not hold up the end of the process.
  static auto* pool = new boost::asio::thread_pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return *pool;
}

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: a call still blocking at exit must not hold the exit up. Wide, because its
  // jobs wait on the outside world rather than use the processor.
  static auto* pool = new boost::asio::thread_pool(16);
  return *pool;
}

std::string exception_text(std::exception_ptr error) {
  if (!error) return "<non-string panic payload>";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text ? text : "<non-string panic payload>";
  } catch (...) {
    return "<non-string panic payload>";
  }
}

Slot<TaskFailureReporter>& task_failure_reporter() {
  // Never destroyed: a task may still fail while the statics are torn down.
  static auto* slot = new Slot<TaskFailureReporter>(TaskFailureReporter{
      .report = [](std::string_view task, std::string_view message) {
        log("[PANIC] thread='{}' at <unknown>: {}", task, message);
      },
  });
  return *slot;
}
TD_LIST_SLOT(base, task_failure_reporter);

void report_task_failure(std::string_view task, std::exception_ptr error) {
  task_failure_reporter().get()->report(task, exception_text(error));
}

namespace {
struct SpawnedTasks {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
  // The names of those running, so that a wait that gives up can say which task outlived it.
  std::multiset<std::string, std::less<>> names;
};
SpawnedTasks& spawned_tasks() {
  // The process has one table of spawned tasks; never freed, tasks may still end while statics go.
  static auto* tasks = new SpawnedTasks;  // tasks may still end while statics are torn down
  return *tasks;
}
}  // namespace

bool wait_for_spawned_tasks(Duration limit) {
  detail::expect_blocking_caller("wait_for_spawned_tasks");
  auto& tasks = spawned_tasks();
  std::unique_lock lock(tasks.mutex);
  if (tasks.ended.wait_for(lock, limit, [&] { return tasks.running == 0; })) return true;
  std::string running;
  for (const std::string& name : tasks.names) running += (running.empty() ? "" : ", ") + name;
  lock.unlock();
  log("[tasks] {} task(s) still running after the wait: {}", tasks.names.size(), running);
  return false;
}

namespace detail {

void spawned_task_started(std::string_view name) {
  auto& tasks = spawned_tasks();
  std::lock_guard lock(tasks.mutex);
  ++tasks.running;
  tasks.names.emplace(name);
}

void spawned_task_ended(std::string_view name) {
  auto& tasks = spawned_tasks();
  std::lock_guard lock(tasks.mutex);
  if (auto it = tasks.names.find(name); it != tasks.names.end()) tasks.names.erase(it);
  if (--tasks.running == 0) tasks.ended.notify_all();
}

BlockingJobName::BlockingJobName(std::string_view name) { set_own_thread_name(name); }
BlockingJobName::~BlockingJobName() { set_own_thread_name(kBlockingThreadName); }

void expect_blocking_caller(std::string_view what) {
  if (!runtime().get_executor().running_in_this_thread()) return;
  log("[tasks] {}: a blocking wait on a thread of the async run time", what);
  assert(!"a blocking wait on a thread of the async run time");
}

}  // namespace detail

boost::asio::awaitable<void> sleep_for(Duration duration) { return system_clock().sleep_for(duration); }

// The timer runs on a strand of its own, so that the destructor's cancel never races the wait.
struct Ticker::State {
  State(Duration every, std::function<void()> tick)
      : interval(every), fn(std::move(tick)), strand(boost::asio::make_strand(runtime())), timer(strand) {}

  Duration interval;
  std::mutex mutex;  // held while fn runs
  bool stopped = false;
  std::function<void()> fn;
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand;
  boost::asio::steady_timer timer;
};

namespace {

boost::asio::awaitable<void> tick_until_stopped(std::shared_ptr<Ticker::State> state) {
  for (;;) {
    state->timer.expires_after(state->interval);
    co_await state->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(state->mutex);
    if (state->stopped) co_return;
    try {
      state->fn();
    } catch (const std::exception& e) {
      log("[tasks] a ticker's call failed: {}", e.what());
    }
  }
}

}  // namespace

Ticker::Ticker(Duration interval, std::function<void()> fn)
    : state_(std::make_shared<State>(interval, std::move(fn))) {
  boost::asio::co_spawn(state_->strand, tick_until_stopped(state_), [](std::exception_ptr) {});
}

Ticker::~Ticker() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  boost::asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
}

}  // namespace td::base
