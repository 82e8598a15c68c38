#include "core/setup/store/legacy_store.h"

#include <chrono>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "core/setup/store/rfc3339_time.h"
#include "core/setup/store/step_list.h"
#include "core/setup/store/step_store.h"

namespace td::setup::legacy {

namespace {

std::optional<StepMap> read_map(const std::filesystem::path& path) {
  const base::JsonFile file = base::read_json_file(path);
  if (file.state != base::JsonFile::State::ok) return std::nullopt;
  auto map = read_step_map(file.value);
  if (!map) return std::nullopt;
  return std::move(*map);
}

StepStatus status_in(const StepMap& map, std::string_view id) {
  const auto it = map.find(id);
  return it == map.end() ? StepStatus::pending : it->second.status;
}

}  // namespace

std::filesystem::path state_path() { return base::dirs_path_pub("setup-steps.json"); }

StepMap load_state() {
  const auto path = state_path();
  auto lock = base::lock_file(path);
  if (auto map = read_map(path)) return std::move(*map);
  if (auto old = read_map(base::dirs_path_pub("install-steps.json"))) {
    base::log("[setup-steps] migrated state from legacy install-steps.json");
    return std::move(*old);
  }
  return {};
}

void save_state(const StepMap& map) {
  const auto path = state_path();
  if (auto written = base::write_file_atomic(path, step_map_text(map)); !written) {
    base::log("[setup-steps] could not save {}: {}", path.filename().string(), written.error());
  }
}

void set_step(std::string_view id, StepStatus status, std::string_view output) {
  auto lock = base::lock_file(state_path());
  StepMap map = legacy::load_state();
  StepState state;
  if (const auto it = map.find(id); it != map.end()) {
    state = it->second;
  } else {
    state.percent = -1;
  }
  state.status = status;
  state.output = base::redact_secrets(output);
  map.insert_or_assign(std::string(id), std::move(state));
  legacy::save_state(map);
}

bool is_first_unfinished_step(std::string_view id) {
  const StepMap map = load_state();
  const auto defs = step_defs_wsl();
  if (map.empty()) return !defs.empty() && defs.front().id == id;
  for (const StepDef& def : defs) {
    if (status_in(map, def.id) != StepStatus::done) return def.id == id;
  }
  return false;
}

bool is_blocked_step_snoozed(const StepState& state, const base::Clock& clock) {
  if (!state.blocked_metadata || !state.blocked_metadata->is_object()) return false;
  const auto it = state.blocked_metadata->find("snoozed_until");
  if (it == state.blocked_metadata->end() || !it->is_string()) return false;
  const auto until = parse_rfc3339(it->get<std::string>());
  if (!until) return false;
  return clock.wall_now() < *until;
}

std::expected<nlohmann::json, std::string> rollback_setup_step(const shell::AppHandle& app, std::string_view id) {
  const auto defs = step_defs_wsl();
  size_t at = 0;
  while (at < defs.size() && defs[at].id != id) ++at;
  if (at == defs.size()) return std::unexpected(fmt::format("Unknown step: {}", id));
  base::log(" [ROLLBACK] rollback_setup_step('{}'): resetting this step + {} downstream step(s) to Pending", id,
            defs.size() - at - 1);
  const StepMap legacy_map = legacy::load_state();
  // The current store is the one the rows, the derived state and the cascade read: the steps
  // rolled back there too, or the panel would go on showing them done.
  const StepMap current = setup::load_state();
  for (size_t i = at; i < defs.size(); ++i) {
    const std::string_view step = defs[i].id;
    bool reset = false;
    if (status_in(legacy_map, step) != StepStatus::pending) {
      legacy::set_step(step, StepStatus::pending, "");
      reset = true;
    }
    if (status_in(current, step) != StepStatus::pending) {
      setup::set_step(step, StepStatus::pending, "");
      reset = true;
    }
    if (reset && app) app->emit("install-step-progress", {{"status", "pending"}, {"stepId", step}});
  }
  return nlohmann::json{{"ok", true}, {"reset_from", id}};
}

std::expected<nlohmann::json, std::string> rollback_all_install_steps(const shell::AppHandle& app) {
  base::log("[ROLLBACK-ALL] rollback_all_install_steps invoked: resetting every step to Pending");
  const auto defs = step_defs_wsl();
  if (defs.empty()) return nlohmann::json{{"ok", true}};
  return rollback_setup_step(app, defs.front().id);
}

nlohmann::json reset_install_steps() {
  const auto path = state_path();
  auto lock = base::lock_file(path);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return {{"ok", true}};
}

nlohmann::json get_blocked_steps(const base::Clock& clock) {
  nlohmann::json out = nlohmann::json::array();
  const auto optional = [](const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(); };
  for (const auto& [id, state] : load_state()) {
    if (state.status != StepStatus::blocked || is_blocked_step_snoozed(state, clock)) continue;
    out.push_back({{"id", id},
                   {"status", "blocked"},
                   {"blocked_reason", optional(state.blocked_reason)},
                   {"blocked_metadata", optional(state.blocked_metadata)},
                   {"attempts", state.attempts},
                   {"max_attempts", state.max_attempts},
                   {"last_attempt_at", optional(state.last_attempt_at)}});
  }
  return out;
}

}  // namespace td::setup::legacy
