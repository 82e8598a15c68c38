#pragma once

// The ordered list of set-up steps, the set-up panel's rows and the user-facing phase texts.
// The list is built afresh on every call, so turning set-up diagnostics on or off takes effect at
// the next call.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/setup/store/step_state.h"

namespace td::setup {

struct StepDef {
  std::string_view id;
  std::string_view label;
  std::string_view description;
  bool can_rollback = false;
};

// One row of the set-up panel.
struct StepInfo {
  StepDef def;
  StepState state;
  std::string phase;
};

// TD_SETUP_DIAGNOSTICS exactly "1", or the file "setup-diagnostics.flag" in the configuration
// directory.
bool setup_diagnostics_wanted();

// All twelve definitions in run order, listed or not.
const std::vector<StepDef>& all_step_defs();

// The listed steps in run order: 8 normally, 10 with set-up diagnostics.
std::vector<StepDef> step_defs_wsl();

// The rows: each listed step with its stored state, up to and including the first that is not
// done; every row after that one shows the default state.
std::vector<StepInfo> build_setup_steps_list_wsl();

// {id, label, description, can_rollback, state, phase} in that order.
nlohmann::ordered_json step_info_json(const StepInfo& row);

// The phase text of an id, or the id itself when it has none.
std::string phase_for(std::string_view id);

// The 23 ids of the phase table mapped to their texts, in the table's order.
nlohmann::ordered_json get_setup_phase_names();

}  // namespace td::setup
