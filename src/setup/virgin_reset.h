#pragma once

// The state the destructive workspace reset reads and leaves: what a reset would find, its
// progress record, and the per-step screenshot switch that a reset may turn on.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/slot.h"

namespace td::setup {

// Writes {current_step, detail, ts} to "virgin-reset-progress.json"; failures are ignored.
void virgin_progress(std::string_view step, std::string_view detail);
// The record as stored; {"current_step": "idle", "detail": ""} when it is missing or not JSON.
nlohmann::json read_virgin_progress();

// Screenshot mode is on exactly while "screenshot-mode.flag" exists (content "1").
void set_screenshot_mode(bool enabled);
bool screenshot_mode_on();
// The panel's switch: on also empties "setup-shots" of earlier shots (regular files only, so a
// link or folder placed there is never followed) and creates the folder.
void switch_screenshot_mode(bool enabled);

// Whether the workspace machine is registered (an error counts as not registered); a test puts
// its own answer here.
struct MachineQuery {
  std::function<std::expected<bool, std::string>()> registered;
};
base::Slot<MachineQuery>& machine_query();

// What a reset would find: `install_state`, `velk_token`, `claude_token`, `container`,
// `container_name` and, for the pages' command, `tarball`. Blocks while the machine is asked.
nlohmann::ordered_json virgin_probe(bool with_tarball);

// GET /setup/virgin-probe, GET /virgin-reset-progress, GET and POST /setup/screenshot-mode.
void install_setup_panel_routes();

}  // namespace td::setup
