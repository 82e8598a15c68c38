#pragma once

// The live layout state of a new process, for a test program that runs many tests in one process:
// no layout, revision 1, the web view window mode, no owner and repository. The event channel's
// subscribers are left as they are (each sees only what is sent after it subscribed).

#include <mutex>
#include <shared_mutex>

#include "core/layout/state/live_state.h"
#include "support/put_fresh.h"

namespace td::test {

inline void fresh_live_state() {
  {
    layout::WorkspaceState& state = layout::workspace_state();
    std::unique_lock lock(state.lock);
    state.layout = nullptr;
  }
  layout::process_workspace_rev().store(1);
  layout::set_window_mode("webview");
  put_fresh(layout::process_owner_repo());
}

}  // namespace td::test
