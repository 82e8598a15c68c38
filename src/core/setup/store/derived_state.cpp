#include "core/setup/store/derived_state.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "core/setup/store/step_list.h"
#include "core/setup/store/step_store.h"

namespace td::setup {

namespace {

std::filesystem::path ever_completed_path() { return base::dirs_path_pub("setup-ever-completed.json"); }

void write_ever_completed(const std::filesystem::path& path, const nlohmann::json& document) {
  (void)base::write_file_atomic(path, document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0644);
}

}  // namespace

std::string derived_setup_state_wsl(const base::Clock& clock) {
  const auto defs = step_defs_wsl();
  const StepMap stored = load_state();
  bool all_done = true;
  bool any_stored = false;
  bool stored_all_done = true;
  for (const StepDef& def : defs) {
    const auto it = stored.find(def.id);
    if (it == stored.end()) {
      all_done = false;
      continue;
    }
    any_stored = true;
    if (it->second.status != StepStatus::done) {
      all_done = false;
      stored_all_done = false;
    }
  }
  const auto path = ever_completed_path();
  std::error_code ec;
  if (all_done) {
    auto lock = base::lock_file(path);
    if (!std::filesystem::exists(path, ec)) {
      write_ever_completed(path, {{"completed_at_ms", clock.unix_ms()}, {"notified_ids", nlohmann::json::array()}});
    }
    return "complete";
  }
  if (!any_stored) return "never-run";
  if (std::filesystem::exists(path, ec) && stored_all_done) return "complete";
  return "in-progress";
}

void persist_derived_setup_state(std::string_view tag, const base::Clock& clock) {
  const std::string state = derived_setup_state_wsl(clock);
  if (auto written = base::write_file_atomic(base::dirs_path("setup-state.txt"), state, 0644); written) {
    base::log("[{}] persisted setup-state.txt = {} (GET /setup/state matches the cascade)", tag, state);
  } else {
    base::log("[{}] could not persist setup-state.txt={}: {}", tag, state, written.error());
  }
}

void notify_new_update_steps(const shell::AppHandle& app) {
  const auto path = ever_completed_path();
  auto lock = base::lock_file(path);
  const base::JsonFile file = base::read_json_file(path);
  // A file that holds something other than an object is left alone: nothing is announced.
  if (file.state != base::JsonFile::State::ok || !file.value.is_object()) return;
  nlohmann::json document = file.value;

  std::vector<std::string> notified;
  if (const auto it = document.find("notified_ids"); it != document.end() && it->is_array()) {
    for (const auto& id : *it) {
      if (id.is_string()) notified.push_back(id.get<std::string>());
    }
  }
  const StepMap stored = load_state();
  std::vector<std::string_view> ids;
  std::vector<std::string_view> labels;
  for (const StepDef& def : step_defs_wsl()) {
    if (stored.contains(def.id)) continue;
    if (std::find(notified.begin(), notified.end(), def.id) != notified.end()) continue;
    ids.push_back(def.id);
    labels.push_back(def.label);
  }
  if (ids.empty()) return;

  const size_t n = ids.size();
  const std::string joined = fmt::format("{}", fmt::join(labels, ", "));
  const std::string message =
      fmt::format("This update added {} setup step{}: {}. Open Setup Steps from the Velk menu if you want to run {}.", n,
                  n == 1 ? "" : "s", joined, n == 1 ? "it" : "them");
  if (app) app->emit("td-toast", {{"message", message}, {"type", "info"}});
  base::log("[setup] update added {} new step(s) ({}), notified once (panel NOT auto-shown)", n, joined);

  nlohmann::json all = nlohmann::json::array();
  for (const auto& id : notified) all.push_back(id);
  for (auto id : ids) all.push_back(id);
  document["notified_ids"] = std::move(all);
  write_ever_completed(path, document);
}

}  // namespace td::setup
