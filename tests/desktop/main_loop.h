#pragma once

// Serving this test thread's GTK main loop (the clipboard's, the main-thread jobs') while the code
// under test works on threads of its own.

#include <glib.h>

#include <chrono>
#include <thread>

namespace td::desktop::parts {

// Serves the main loop until the condition holds; false when the limit came first.
template <class Done>
bool serve_until(Done done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace td::desktop::parts
