/*
 * Keeps the step states in one JSON file and changes them by read, modify and write under a file
 * lock. No copy of the states stays in memory, so a query reads the file again. The functions that
 * change a step hold the lock while load_state and save_state take it once more, so
 * base::lock_file has to let a holder lock the same path again. A failed save is logged and not
 * returned to the caller.
 */
#include "core/setup/store/step_store.h"

#include <chrono>
#include <vector>

#include "base/dirs.h"
#include "base/log.h"
#include "core/setup/store/step_list.h"

namespace td::setup {

namespace {

constexpr std::string_view kTag = "setup-steps";

// Reads the file with the lock held; sets aside what cannot be read and keeps the rest.
StepMap read_store(const std::filesystem::path& path) {
  auto document = base::load_json_store(path, kTag);
  if (!document) return {};
  if (!document->is_object()) {
    (void)base::set_aside_bad_file(path, kTag, "not a JSON object", "starting with no stored step states");
    return {};
  }
  StepMap map;
  std::vector<std::string> skipped;
  for (const auto& [id, entry] : document->items()) {
    auto state = read_step_state(entry);
    if (!state) {
      base::log("[setup-steps] skipped the stored state of {}: {}", id, state.error());
      skipped.push_back(id);
      continue;
    }
    map.emplace(id, std::move(*state));
  }
  // The bad file is set aside before the kept states go to the same path; the other way round
  // would set aside the new file. With eight entries and one unreadable, seven are written back.
  if (!skipped.empty()) {
    (void)base::set_aside_bad_file(path, kTag, fmt::format("{} unreadable step state(s)", skipped.size()),
                                   "the other steps' states are kept");
    (void)base::write_file_atomic(path, step_map_text(map));
  }
  return map;
}

void write_store(const std::filesystem::path& path, const StepMap& map) {
  if (auto written = base::write_file_atomic(path, step_map_text(map)); !written) {
    base::log("[setup-steps] could not save {}: {}", path.filename().string(), written.error());
  }
}

// Carries over only the attempt counters. Percent, blocked details and both timestamps fall back
// to their defaults, so a status change clears them.
StepState next_state(const StepMap& map, std::string_view id, StepStatus status, std::string_view output) {
  StepState state;
  if (const auto it = map.find(id); it != map.end()) {
    state.attempts = it->second.attempts;
    state.max_attempts = it->second.max_attempts == 0 ? 3 : it->second.max_attempts;
  }
  state.status = status;
  state.output = base::redact_secrets(output);
  return state;
}

}  // namespace

std::filesystem::path step_store_path() { return base::dirs_path_pub("setup-steps-wsl.json"); }

base::FileLock lock_step_store() { return base::lock_file(step_store_path()); }

StepMap load_state() {
  const auto path = step_store_path();
  auto lock = base::lock_file(path);
  StepMap map = read_store(path);
  // An entry under the new id wins and the old one is dropped. Both branches write only after a
  // change, so an ordinary load leaves the file alone.
  if (map.contains("activate-editor")) {
    if (map.erase(std::string("install-velk-vscode")) > 0) write_store(path, map);
  } else if (auto old = map.extract("install-velk-vscode")) {
    base::log("[setup] migrating step state {} -> {}", "install-velk-vscode", "activate-editor");
    // Changing the node's key keeps the state itself, and the insert can't collide, as the test
    // above ruled out an entry under the new id.
    old.key() = "activate-editor";
    map.insert(std::move(old));
    write_store(path, map);
  }
  return map;
}

// Replaces the whole file. A caller that loaded the map earlier must hold lock_step_store from the
// load on, or states written in between are lost.
void save_state(const StepMap& map) {
  const auto path = step_store_path();
  auto lock = base::lock_file(path);
  write_store(path, map);
}

void clear_state() {
  std::error_code ec;
  {
    auto lock = lock_step_store();
    std::filesystem::remove(step_store_path(), ec);
  }
  const auto completed = base::dirs_path_pub("setup-ever-completed.json");
  auto lock = base::lock_file(completed);
  std::filesystem::remove(completed, ec);
}

// Looks at the stored status alone, so a step can be done here while the panel shows it as pending
// behind an unfinished one.
bool step_is_done(std::string_view id) {
  const StepMap map = load_state();
  const auto it = map.find(id);
  return it != map.end() && it->second.status == StepStatus::done;
}

void set_step(std::string_view id, StepStatus status, std::string_view output) {
  auto lock = lock_step_store();
  StepMap map = load_state();
  StepState state = next_state(map, id, status, output);
  map.insert_or_assign(std::string(id), std::move(state));
  save_state(map);
}

void set_step_with_percent(std::string_view id, StepStatus status, std::string_view output, double percent) {
  auto lock = lock_step_store();
  StepMap map = load_state();
  StepState state = next_state(map, id, status, output);
  state.percent = percent;
  map.insert_or_assign(std::string(id), std::move(state));
  save_state(map);
}

void mark_step_done(std::string_view id, std::string_view output) { set_step(id, StepStatus::done, output); }

void mark_step_failed(std::string_view id, std::string_view output) {
  set_step(id, StepStatus::failed, output);
  if (id == "ensure-workspace" || id == "wait-codeserver") reset_downstream(id);
}

void reset_downstream(std::string_view id) {
  const auto defs = step_defs_wsl();
  size_t at = 0;
  while (at < defs.size() && defs[at].id != id) ++at;
  // An id that isn't listed, such as "claude-auth", clears nothing.
  if (at == defs.size()) return;
  auto lock = lock_step_store();
  StepMap map = load_state();
  bool removed = false;
  // The step itself keeps its state. For wait-codeserver in the list of 8, this covers positions 2
  // to 7, six steps.
  for (size_t i = at + 1; i < defs.size(); ++i) {
    if (const auto it = map.find(defs[i].id); it != map.end()) {
      map.erase(it);
      removed = true;
    }
  }
  if (removed) save_state(map);
}

std::optional<StepState> step_state_snapshot(std::string_view id) {
  const StepMap map = load_state();
  const auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// An empty snapshot means the step had no entry, so the entry is removed. Otherwise the snapshot
// returns, except that a non-empty current output stays: snapshot done with "ok" and current
// failed with "timeout" give done with "timeout".
void restore_step_status(std::string_view id, const std::optional<StepState>& snapshot) {
  auto lock = lock_step_store();
  StepMap map = load_state();
  if (!snapshot) {
    if (const auto it = map.find(id); it != map.end()) map.erase(it);
  } else {
    StepState state = *snapshot;
    if (const auto it = map.find(id); it != map.end() && !it->second.output.empty()) state.output = it->second.output;
    map.insert_or_assign(std::string(id), std::move(state));
  }
  save_state(map);
}

// Returns a reference, so all callers share one value, which is 0 until a time is stored.
std::atomic<std::uint64_t>& step_last_log_ms() {
  // The process runs one set-up, so one time of its last step log line for the quiet watchdog.
  static std::atomic<std::uint64_t> value{0};
  return value;
}

}  // namespace td::setup
