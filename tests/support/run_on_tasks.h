#pragma once

// Runs a coroutine to its end on the program's task executor, where the code under test and the
// tasks it spawns run, and returns its value to the calling test thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/tasks.h"

namespace td::test {

template <class T>
T run_on_tasks(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(base::task_executor(), std::move(task), boost::asio::use_future).get();
}

}  // namespace td::test
