#pragma once

// A run-prompt request with `background` true, done on the caller's behalf after the route has
// answered: the delivery runs with the AI Threads intent, and with `focus` false the editor's front
// tabs (as the editor extension lists them) are put back the way the caller left them, the outcome
// recorded in the job as `focus_restored`.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/inject/delivery.h"
#include "ai/jobs/run_prompt.h"
#include "control/dispatch.h"

namespace td::ai {

// True exactly when the body's `focus` is the JSON boolean false.
bool keep_front_requested(const nlohmann::json& body);

// The whole task: the delivery through `delivery` (a new thread opened by `open_new`), the restore
// when asked for (its pause on the delivery's clock), and the job patch. Yields the delivery's answer as completed (with
// `focus_restored` when one was recorded), for the inline form.
boost::asio::awaitable<nlohmann::json> run_prompt_background(Delivery& delivery, control::SharedApp app,
                                                             nlohmann::json body, std::string job,
                                                             NewThreadRoad open_new = {});
// The arm's part: registers the job (the body's `job` when non-empty text, else a fresh id) and starts
// the task without waiting for it. Returns the job id.
std::string start_run_prompt_background(Delivery& delivery, control::SharedApp app, nlohmann::json body,
                                        NewThreadRoad open_new = {});

}  // namespace td::ai
