#pragma once

// The current step store, "setup-steps-workspace.json": the last known state of every set-up
// step, the source of truth for which steps are done. Every operation reads the whole file,
// changes it and writes it back whole (a temporary file renamed over it) under the file's
// process-wide lock, so the step log, the page's commands and the cascade never interleave.
//
// A stored entry that cannot be read is skipped and logged, and the file as it was is kept aside
// once as "<name>.bad"; the other entries survive. A file that is not a JSON object is set aside
// the same way and reads as empty.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json_file.h"
#include "core/setup/store/step_state.h"

namespace td::setup {

// The store's path (asked under its older name, which moves an old file to the new name).
std::filesystem::path step_store_path();

// Holds the store's lock for a read-modify-write of several operations.
base::FileLock lock_step_store();

StepMap load_state();
void save_state(const StepMap& map);
// Deletes the store and "setup-ever-completed.json".
void clear_state();

bool step_is_done(std::string_view id);

// Stores the status and the masked output, keeping attempts and max_attempts (0 becomes 3);
// percent, block and timestamps are cleared.
void set_step(std::string_view id, StepStatus status, std::string_view output);
// The same with the percent kept as given (a running step's progress).
void set_step_with_percent(std::string_view id, StepStatus status, std::string_view output, double percent);
void mark_step_done(std::string_view id, std::string_view output);
// Also resets the later steps of ensure-workspace and wait-codeserver.
void mark_step_failed(std::string_view id, std::string_view output);
// Removes the entries of every listed step after the id; nothing when the id is not listed.
void reset_downstream(std::string_view id);

std::optional<StepState> step_state_snapshot(std::string_view id);
// Puts a snapshot back (a newer non-empty stored output wins), or removes the entry without one.
void restore_step_status(std::string_view id, const std::optional<StepState>& snapshot);

// When the running step last showed a sign of life (Unix ms by the cascade's clock, which its step
// logs are handed too; 0 until the first).
std::atomic<std::uint64_t>& step_last_log_ms();

}  // namespace td::setup
