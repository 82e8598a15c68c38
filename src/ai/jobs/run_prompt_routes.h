#pragma once

// POST /ai-threads/run-prompt and GET /ai-threads/run-prompt/status: the job around the run (its
// id, its registration before any work, the detached mode and the front-tab keeping) and the
// caller's view of it.

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/inject/delivery.h"
#include "ai/jobs/run_prompt.h"

namespace td::ai {

// The answer of a detached run, at once.
nlohmann::json run_prompt_accepted_answer(const std::string& job);

// Puts the handlers behind the two catalogued routes and this run behind the detached task; they
// type through `delivery` (which outlives the routes) and open new threads by `open_new` (the
// program's table by default), and the front-tab keeping pauses on the delivery's clock.
void install_run_prompt_routes(Delivery& delivery, NewThreadRoad open_new = {});

}  // namespace td::ai
