#pragma once

// The background census sweeper and the tasks it starts beside it.

namespace td::ai {

// Starts the sweeper's tasks, detached; returns at once. Called once, after the control API started.
void spawn_ai_threads_sweeper();

}  // namespace td::ai
