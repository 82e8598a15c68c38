#pragma once

// The legacy step store "setup-steps.json" (read with a fallback to its predecessor
// "install-steps.json"). The reboot reconcile, the blocked-step list, the snooze and the
// rollbacks work on it. Same shape as the current store; unlike the current store's set_step, the
// legacy one keeps a step's block and percent. Written whole under the file's lock.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/setup/store/step_state.h"
#include "shell/app_shell.h"

namespace td::setup::legacy {

std::filesystem::path state_path();

StepMap load_state();
void save_state(const StepMap& map);
void set_step(std::string_view id, StepStatus status, std::string_view output);

// Whether the id is the first listed step the legacy store does not hold as done.
bool is_first_unfinished_step(std::string_view id);

// While blocked_metadata.snoozed_until (RFC 3339) lies ahead of the clock's wall time.
bool is_blocked_step_snoozed(const StepState& state, const base::Clock& clock);

// Puts the step and every later listed step back to pending, in both stores; one
// "install-step-progress" {status "pending", stepId} per step reset. Answers
// {"ok": true, "reset_from": id}, or "Unknown step: <id>" for an id that is not listed.
std::expected<nlohmann::json, std::string> rollback_setup_step(const shell::AppHandle& app, std::string_view id);
// The rollback from the first listed step ({"ok": true} when nothing is listed).
std::expected<nlohmann::json, std::string> rollback_all_install_steps(const shell::AppHandle& app);

// Deletes "setup-steps.json"; {"ok": true}.
nlohmann::json reset_install_steps();

// The blocked steps that are not snoozed, in id order.
nlohmann::json get_blocked_steps(const base::Clock& clock);

}  // namespace td::setup::legacy
