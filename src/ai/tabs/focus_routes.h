#pragma once

// The control API's POST /ai-threads/focus (bring one thread's tab to the front, optionally with a
// short glow) and POST /ai-threads/reorder (move it inside its editor group, then follow it until
// it settles and refresh the cached census).

#include <chrono>

#include "ai/tabs/tab_reorder.h"
#include "base/slot.h"

namespace td::ai {

struct TabActionTiming {
  std::chrono::milliseconds before_reorder{300};  // between the focus and the move
  ReorderTiming reorder{};
  ReorderSettleTiming settle{};
};
base::Slot<TabActionTiming>& tab_action_timing();

// Puts the handlers behind the catalogued routes.
void install_focus_routes();

}  // namespace td::ai
