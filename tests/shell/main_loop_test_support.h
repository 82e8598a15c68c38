#pragma once

// Lets window tests wait for something the GTK main loop brings about.

#include <chrono>
#include <functional>

#include <glib.h>

namespace td::test {

// Turns the main loop until done() holds; the limit only guards against a hang (nothing here
// measures speed). A short tick keeps the loop waking so done() is checked even when no event
// of ours arrives.
inline bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

}  // namespace td::test
