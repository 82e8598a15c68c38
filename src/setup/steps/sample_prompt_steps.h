#pragma once

// The built-in sample prompts the step runner answers for ids that begin with "thread-": each
// opens a new AI thread through the control API's run-prompt route, types and submits its prompt
// there, and counts as run only when the route confirms that a conversation received it. The page
// learns the outcome from "sample-progress" and the "sample-debug" channel.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "core/ai/sample_prompts.h"
#include "setup/cascade/step_log.h"
#include "setup/cascade/step_runner.h"
#include "shell/app_shell.h"

namespace td::setup {

// The built-in samples are the menu's own table: one list for the menu and the step.
using SampleRow = ai::BuiltinSample;
// The fourteen built-in samples, in menu order.
std::span<const SampleRow> builtin_samples();

// The run-prompt request's limit, answer included.
inline constexpr std::chrono::milliseconds kRunPromptLimit{180'000};

// Blocking: posts {new, prompt, submit, name} to the control API's run-prompt route and reads its
// answer whatever the status; true when `ok` is true and `delivered_to` names a conversation.
bool deliver_sample_via_ai_threads(const std::string& prompt, const std::string& title, WslStepLog& log);

// "sample-progress" with the outcome, and "DONE ok=<ok> <text>" on the debug channel (stamped by `clock`).
void sample_progress_done(const shell::AppHandle& app, bool ok, const std::string& text, const std::string& title,
                          const base::Clock& clock);

// One sample by id (blocking), its log stamped by `clock`. An id that is neither built in nor given
// a prompt by the prompt files is refused before any request.
StepResult sample_prompt_action(const base::Clock& clock, const shell::AppHandle& app, const std::string& id);

}  // namespace td::setup
