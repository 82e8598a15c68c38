#pragma once

// The set-up trigger watcher: the control API asks for set-up work only by writing
// "setup-trigger-backend.json" into the configuration folder; this task claims the file a few
// times a second and runs what it asks for (one step, the cascade, the destructive reset with its
// relaunch, a sample prompt). Between triggers it resumes an unfinished set-up on its own once both
// sign-ins are in place.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/workspace/exec/runtime_exec.h"
#include "setup/cascade/cascade.h"
#include "setup/cascade/virgin_reset.h"
#include "shell/app_shell.h"

namespace td::setup {

struct TriggerOptions {
  std::chrono::milliseconds tick{250};
  // A trigger whose `ts` lies this many seconds or more in the past is dropped.
  std::int64_t stale_after_secs = 121;
  std::uint32_t idle_ticks_per_resume_check = 10;
  std::chrono::milliseconds panel_shown{1800};
  std::chrono::milliseconds sample_limit{240'000};
  std::chrono::milliseconds before_relaunch{2000};
  // The stages of a virgin_reset trigger's reset.
  ResetPauses reset;
};

// What the watcher reaches outside itself: the clock of its pauses and of its triggers' age, the
// cascade a run_all trigger (or the automatic resume) runs, the bodies of the single steps and
// sample prompts it is asked for, the workspace's command runner the resume check reads the
// workspace's Claude credentials with, and the machine's removal, the home's copy and the question
// whether the machine is registered of a reset.
struct TriggerReach {
  base::Clock& clock;
  CascadeRun cascade;
  StepTable steps = program_steps();
  workspace::MachineExec exec;
  workspace::MachineRemoval removal;
  workspace::HomeCopy home;
  workspace::MachineQueries queries{};
};

// True while a sample prompt the user started from the Samples menu runs.
std::atomic<bool>& sample_user_run();

// The watcher's own state across ticks.
struct TriggerWatcherState {
  std::uint32_t idle_count = 0;
  bool resume_latched = false;
  // A trigger file that could not be claimed is reported once, until a claim succeeds again.
  bool claim_failure_logged = false;
};

// One tick without its pause: claim and read the trigger, else the automatic resume check, then
// the action, awaited.
boost::asio::awaitable<void> trigger_tick(shell::AppHandle app, TriggerWatcherState& state, TriggerOptions timing,
                                          TriggerReach reach);

// The watcher's loop for the life of the process.
boost::asio::awaitable<void> watch_triggers(shell::AppHandle app, TriggerOptions timing, TriggerReach reach);

// Ok("<compact JSON>") or Err("<text>"), inner quotes and backslashes escaped.
std::string outcome_debug_text(const std::expected<nlohmann::json, std::string>& outcome);

}  // namespace td::setup
