#pragma once

// The page event drain (events the in-page listeners queued, fetched from the editor's frames)
// and the binding listener.

namespace td::ai {

// Each starts its task, detached, and returns at once. Called once, after the control API started.
void spawn_ai_threads_event_drain();
void spawn_ai_threads_binding_listener();

}  // namespace td::ai
