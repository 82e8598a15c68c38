#include "app/lifecycle/async_runtime.h"

#include <algorithm>
#include <thread>

#include "app/lifecycle/panic_hook.h"

namespace td::app {

boost::asio::thread_pool& async_runtime() {
  // Never destroyed: tasks that wait for hours must not hold up the end of the process.
  static auto* pool = new boost::asio::thread_pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return *pool;
}

void report_task_failure(const std::string& task, std::exception_ptr error) {
  report_panic(task, "<unknown>", panic_message(error));
}

}  // namespace td::app
