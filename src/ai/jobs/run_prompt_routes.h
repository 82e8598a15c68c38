#pragma once

// POST /ai-threads/run-prompt and GET /ai-threads/run-prompt/status: the job around the run (its
// id, its registration before any work, the detached mode and the front-tab keeping) and the
// caller's view of it.

#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/inject/delivery.h"
#include "ai/jobs/run_prompt.h"

namespace td::ai {

// The answer of a detached run, at once.
nlohmann::json run_prompt_accepted_answer(const std::string& job);

// What the run routes answer with, made once where the delivery is and outliving the routes.
struct RunPromptRoutes {
  Delivery& delivery;                        // the runs type through it; its clock paces the front-tab keeping
  NewThreadRoad open_new = {};  // how a run opens a new thread (empty: no type has a road in this build)
  // Keeps the editor's web views awake for the run (seconds) and, while the window is off screen,
  // waits for the editor to answer; blocking, so it runs on the blocking pool.
  std::function<void(std::uint64_t hold_secs)> wake_editor;
};

// Puts the handlers behind the two catalogued routes, bound to `routes`, and this run behind the
// detached task (which takes its own copy of the road).
void install_run_prompt_routes(RunPromptRoutes& routes);

}  // namespace td::ai
