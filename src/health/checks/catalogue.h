#pragma once

// The catalogue of the twenty named health checks: all of them in their fixed order with a
// summary, or one by its id. Both block (each check does): run them on the blocking pool.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/slot.h"

namespace td::health {

// {"checks": [20 records], "duration_ms", "failed", "ok", "passed", "total": 20}.
nlohmann::json check_all();
// The named check's record, or {"available": [...], "error": "Unknown diagnostic: <id>"}; ids
// compare byte for byte.
nlohmann::json run_single_diagnostic(std::string_view id);

// The catalogue run as the Doctor takes it; a test puts a catalogue of its own here.
struct CheckCatalogue {
  std::function<nlohmann::json()> check_all = health::check_all;
};
base::Slot<CheckCatalogue>& check_catalogue();

}  // namespace td::health
