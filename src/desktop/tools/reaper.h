#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/child_process.h"
#include "base/clock.h"
#include "base/tasks.h"

namespace td::desktop::parts {

// A coroutine function rather than a lambda with captures: its frame holds the child and the clock.
inline boost::asio::awaitable<void> reap_task(base::Child child, std::chrono::hours limit, base::Clock& clock) {
  const auto until = clock.now() + limit;
  while (!child.wait_exit(std::chrono::milliseconds(0)) && clock.now() < until) {
    co_await clock.sleep_for(std::chrono::seconds(1));
  }
  child.release();
}

// Reaps a child left running in its own process group (an opener that may start the user's
// programs, a clipboard holder) once it ends, for at most `limit`, then forgets it without ending
// its group. A look every second rather than a thread that waits, since it may run for hours.
// The clock outlives the task (the program's lives for the process).
inline void reap_when_done(std::string name, base::Child child, std::chrono::hours limit, base::Clock& clock) {
  base::spawn_task(std::move(name), reap_task(std::move(child), limit, clock));
}

}  // namespace td::desktop::parts
