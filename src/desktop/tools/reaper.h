#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/child_process.h"
#include "base/tasks.h"

namespace td::desktop::parts {

// Reaps a child left running in its own process group (an opener that may start the user's
// programs, a clipboard holder) once it ends, for at most `limit`, then forgets it without ending
// its group. A look every second rather than a thread that waits, since it may run for hours.
inline void reap_when_done(std::string name, base::Child child, std::chrono::hours limit) {
  base::spawn_task(std::move(name), [child = std::move(child), limit]() mutable -> boost::asio::awaitable<void> {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!child.wait_exit(std::chrono::milliseconds(0)) && std::chrono::steady_clock::now() < until) {
      co_await base::sleep_for(std::chrono::seconds(1));
    }
    child.release();
  });
}

}  // namespace td::desktop::parts
