#pragma once

// Why a system-care action did not do what it was asked, as a value: a code the callers tell
// apart, the text the person is shown and any members the answer carries besides. It becomes the
// route's answer in one place, where the route hands it out.

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/coded_refusal.h"

namespace td::syscare {

enum class CareRefusalCode {
  kicad_open,          // KiCad runs, and its update would change it under the person
  no_disk_viewer,      // no disk-usage viewer is installed
  install_running,     // a background install of system updates already runs
  unknown_action,      // no action has the name asked for
  restart_tool_failed, // systemctl could not run for the restart of the computer
  restart_refused,     // systemctl ran and refused the restart of the computer
  logout_unavailable,  // none of the desktops' log-out tools logged the session out
};

using CareRefusal = base::CodedRefusal<CareRefusalCode>;

template <typename T>
using CareOutcome = std::expected<T, CareRefusal>;

// The answer a route hands out: the value, or the refusal as its answer.
inline nlohmann::json answer_of(CareOutcome<nlohmann::json> outcome) {
  return outcome ? std::move(*outcome) : outcome.error().answer();
}

}  // namespace td::syscare
