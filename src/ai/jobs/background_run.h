#pragma once

// A run-prompt request with `background` true, done on the caller's behalf after the route has
// answered: the delivery runs with the AI Threads intent, and with `focus` false the editor's front
// tabs are put back the way the caller left them, the outcome recorded in the job as
// `focus_restored`.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "base/slot.h"
#include "control/dispatch.h"

namespace td::ai {

// What the task reaches in the run-prompt and keep-front parts; until they are installed the
// delivery answers that it is not available and no tab list answers.
struct BackgroundRunSteps {
  // The delivery of the run-prompt request under the job id, with the caller's intent.
  std::function<boost::asio::awaitable<nlohmann::json>(control::SharedApp app, nlohmann::json body, std::string job,
                                                       CensusContext context)>
      deliver;
  // The editor's tab rows (as the editor extension lists them); nothing when the list did not answer.
  std::function<boost::asio::awaitable<std::optional<nlohmann::json>>()> tab_rows;
  // The thread positions ("g<group>t<tab>") to bring back to the front, in order; empty when nothing moved.
  std::function<std::vector<std::string>(const nlohmann::json& before, const nlohmann::json& after)> restore_plan;
  // Foregrounds the tab at a position (an empty expected label); the answer's `ok` tells success.
  std::function<boost::asio::awaitable<nlohmann::json>(std::string tid, std::string label)> focus;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait;
};
base::Slot<BackgroundRunSteps>& background_run_steps();

inline constexpr std::chrono::milliseconds kRestoreSettle{150};
inline constexpr std::string_view kRowsMissingBefore =
    "the editor's tab list did not answer before the delivery, so there was nothing to restore to";
inline constexpr std::string_view kRowsMissingAfter = "the editor's tab list did not answer after the delivery";

// True exactly when the body's `focus` is the JSON boolean false.
bool keep_front_requested(const nlohmann::json& body);

// The whole task: the delivery, the restore when asked for, and the job patch. Yields the delivery's
// answer as completed (with `focus_restored` when one was recorded), for the inline form.
boost::asio::awaitable<nlohmann::json> run_prompt_background(control::SharedApp app, nlohmann::json body,
                                                             std::string job);
// The arm's part: registers the job (the body's `job` when non-empty text, else a fresh id) and starts
// the task without waiting for it. Returns the job id.
std::string start_run_prompt_background(control::SharedApp app, nlohmann::json body);

}  // namespace td::ai
