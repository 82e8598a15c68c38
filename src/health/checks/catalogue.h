#pragma once

// The catalogue of the twenty named health checks: all of them in their fixed order with a
// summary, or one by its id. Both block (each check does): run them on the blocking pool.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "health/checks/clock_check.h"

namespace td::health {

class CheckCatalogue {
 public:
  struct Boundaries {
    // The one check with state of its own; the others read the host and the workspace directly.
    const ClockCheck& clock_check;
    // Times every check and the whole run.
    const base::Clock& clock;
  };
  explicit CheckCatalogue(Boundaries boundaries) : boundaries_(boundaries) {}

  // {"checks": [20 records], "duration_ms", "failed", "ok", "passed", "total": 20}.
  nlohmann::json check_all() const;
  // The named check's record, or {"available": [...], "error": "Unknown diagnostic: <id>"}; ids
  // compare byte for byte.
  nlohmann::json run_single_diagnostic(std::string_view id) const;

 private:
  Boundaries boundaries_;
};

}  // namespace td::health
