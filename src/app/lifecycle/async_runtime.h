#pragma once

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

namespace td::app {

// The shared async run time of the application's tasks (a small Asio thread pool that lives
// for the whole process).
boost::asio::thread_pool& async_runtime();

// Reports a task that ended with an exception, as a panic of that task.
void report_task_failure(const std::string& task, std::exception_ptr error);

// Starts a coroutine task on the shared run time; it is never awaited. An exception that
// escapes it is reported as a panic of the task.
template <class Awaitable>
void spawn_task(std::string name, Awaitable&& task) {
  boost::asio::co_spawn(async_runtime(), std::forward<Awaitable>(task),
                        [name = std::move(name)](std::exception_ptr error) {
                          if (error) report_task_failure(name, error);
                        });
}

}  // namespace td::app
