#pragma once

// Calls a rig test makes while the GTK main loop must keep turning, since the pages answer on it:
// an engine task on the task executor, or a control route over real HTTP on a thread of its own.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/tasks.h"
#include "rig/editor_rig.h"

namespace td::test {

// The future's value once it is ready; the main loop turns meanwhile, for at most `limit`.
template <class T>
T settle(EditorRig& rig, std::future<T>& future, std::chrono::milliseconds limit) {
  rig.wait_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit);
  return future.get();
}

template <class T>
T run_on_rig(EditorRig& rig, boost::asio::awaitable<T> task,
             std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  auto future = boost::asio::co_spawn(base::task_executor(), std::move(task), boost::asio::use_future);
  return settle(rig, future, limit);
}

// `harness.send(method, path, body)` of a control-server harness, its reply.
template <class Harness>
auto send_on_rig(EditorRig& rig, Harness& harness, std::string method, std::string path,
                 std::optional<std::string> body, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  auto future = std::async(std::launch::async, [&harness, method = std::move(method), path = std::move(path),
                                                body = std::move(body)] { return harness.send(method, path, body); });
  return settle(rig, future, limit);
}

}  // namespace td::test
