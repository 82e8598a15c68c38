#include "ai/mirror/pane_reload.h"

#include <mutex>

namespace td::ai {

TD_SLOT(ai, pane_reload_hook, PaneReloadHook);

bool request_pane_reload(const std::string& reason) {
  // Held while the callback runs: two watchers never reload the pane on top of each other.
  static std::mutex running;
  std::lock_guard lock(running);
  const auto hook = pane_reload_hook().get();
  if (!hook->reload) return false;
  hook->reload(reason);
  return true;
}

}  // namespace td::ai
