#pragma once

#include <string_view>

// Whether the user switched AI Threads on. A parked process runs no AI-thread background work;
// the front door activates it on the panel's Activate call and lets single requests through
// with a one-shot intent.

namespace td::control {

// The activation flag; the first call restores an activation remembered in
// "ai-threads-activated.json" (the file's existence is what counts).
bool ai_threads_activated();

// Writes {"activated_at":<unix seconds>} so that the next start is activated too; a failed
// write is ignored.
void ai_threads_remember_activation();

// Sets the flag (it only ever turns on); true when this call turned it on.
bool ai_threads_activate();

// POST to a path beginning "/ai-threads", other than the wait and event routes.
bool ai_threads_intent_candidate(std::string_view method, std::string_view path);

// The front door's activation and intent step for one request: activates on
// POST /ai-threads/activate, logs and answers the one-shot intent of a parked request.
bool ai_threads_request_intent(std::string_view method, std::string_view path);

}  // namespace td::control
