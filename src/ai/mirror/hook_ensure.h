#pragma once

// The hook keeper: the agents' lifecycle hooks installed in the workspace, the first-run seeds
// and the Remote Control seed watch.

namespace td::ai {

// Starts its task, detached; returns at once. Called once, after the control API started.
void spawn_ai_threads_hook_ensure();

}  // namespace td::ai
