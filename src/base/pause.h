#pragma once

// A blocking pause that a test can make short: the waits of a component's timing struct go through
// its `sleep` member when one is given.

#include <chrono>
#include <functional>
#include <thread>

namespace td::base {

// Waits through the test's replacement when one is given, else really sleeps.
inline void pause_for(const std::function<void(std::chrono::milliseconds)>& sleep, std::chrono::milliseconds wait) {
  if (sleep) {
    sleep(wait);
  } else if (wait.count() > 0) {
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace td::base
