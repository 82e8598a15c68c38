#pragma once

// The state the destructive workspace reset reads and leaves: what a reset would find, its
// progress record, and the per-step screenshot switch that a reset may turn on.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/runtime_exec.h"
#include "setup/cascade/step_shots.h"
#include "workspace/image/image_migration.h"
#include "workspace/image/workspace_import.h"
#include "shell/app_shell.h"

namespace td::setup {

// Writes {current_step, detail, ts} to "virgin-reset-progress.json", ts on the clock; failures are
// ignored.
void virgin_progress(std::string_view step, std::string_view detail, const base::Clock& clock);
// The record as stored; {"current_step": "idle", "detail": ""} when it is missing or not JSON.
nlohmann::json read_virgin_progress();

// Screenshot mode is on exactly while "screenshot-mode.flag" exists (content "1").
void set_screenshot_mode(bool enabled);
bool screenshot_mode_on();
// The panel's switch: on also empties "setup-shots" of earlier shots (regular files only, so a
// link or folder placed there is never followed) and creates the folder.
void switch_screenshot_mode(bool enabled);

// What a reset would find: `install_state`, `velk_token`, `claude_token`, `container`,
// `container_name` and, for the pages' command, `tarball`. Blocks while the machine is asked
// whether it is registered (an error counts as not registered); `queries` asks it.
nlohmann::ordered_json virgin_probe(bool with_tarball, const workspace::MachineQueries& queries = {});

// The pauses that let the user see each stage of the reset on the page.
struct ResetPauses {
  std::chrono::milliseconds panel_shown{800};
  std::chrono::milliseconds wiping_shown{1000};
  std::chrono::milliseconds complete_shown{400};
  std::chrono::milliseconds before_restart{2000};
  // The stages' shots in screenshot mode.
  StepShotTiming shots;
};
// The pauses and the clock they are waited on, the workspace's command runner the credentials'
// backup reads with, the machine's removal, the home's copy and the question whether the machine
// is registered, as the reset's caller hands them (the program's own unless a test hands stand-ins).
struct ResetPacing {
  base::Clock& clock;
  ResetPauses pauses;
  workspace::MachineExec exec;
  workspace::MachineRemoval removal;
  workspace::HomeCopy home;
  workspace::MachineQueries queries{};
};

// The destructive reset: refused unless `confirmed_destructive` is the boolean true. Ends with the
// whole reset; its work on the machine runs on the blocking pool, and each stage is pictured
// while screenshot mode is on. {ok, runtime, reboot_required, restart_required,
// terminal_profiles_removed} or the failure text.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> virgin_reset_wsl(shell::AppHandle app,
                                                                                    nlohmann::json options,
                                                                                    ResetPacing pacing);

// The pages' command: the reset under the cascade's run lock, then the rebuild marker and the
// restart. Answers only on failure (a success restarts the application).
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> virgin_reset(shell::AppHandle app,
                                                                               nlohmann::json options,
                                                                               ResetPacing pacing);

// GET /setup/virgin-probe, GET /virgin-reset-progress, GET and POST /setup/screenshot-mode.
// The probe asks the machine with `queries`, which outlives the routes.
void install_setup_panel_routes(const workspace::MachineQueries& queries);

}  // namespace td::setup
