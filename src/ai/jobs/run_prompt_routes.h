#pragma once

// POST /ai-threads/run-prompt and GET /ai-threads/run-prompt/status: the job around the run (its
// id, its registration before any work, the detached mode and the front-tab keeping) and the
// caller's view of it.

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"

namespace td::ai {

// What the route reaches beyond the run (a test scripts them): waking the editor (60 s) and the
// front-tab keeping around an inline run.
struct RunPromptRouteSeams {
  std::function<void(std::uint64_t hold_secs)> wake_editor;
  // Runs the delivery; when `keep` is true, brings the tabs that were in front back afterwards and
  // adds `focus_restored` to the answer.
  std::function<boost::asio::awaitable<nlohmann::json>(std::function<boost::asio::awaitable<nlohmann::json>()> deliver,
                                                       bool keep)>
      keep_front;
};
base::Slot<RunPromptRouteSeams>& run_prompt_route_seams();

// The answer of a detached run, at once.
nlohmann::json run_prompt_accepted_answer(const std::string& job);

// Puts the handlers behind the two catalogued routes and this run behind the detached task.
void install_run_prompt_routes();

}  // namespace td::ai
