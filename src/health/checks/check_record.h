#pragma once

// The record every health check answers with: whether it passed, what it saw, how long it took
// and, when it failed, what to do. Members come out in ascending key order.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace td::health {

// When a check began, on the clock that times it: its record reads the same clock for its
// duration.
struct CheckStart {
  const base::Clock& clock;
  base::TimePoint at;
};
inline CheckStart check_start(const base::Clock& clock) { return CheckStart{clock, clock.now()}; }

// Whole milliseconds since `started`.
std::uint64_t elapsed_ms(const CheckStart& started);

// A passing record; `details` absent leaves the member out, JSON null keeps it as null.
nlohmann::json diag_ok(std::string_view check, std::string_view message, std::optional<nlohmann::json> details,
                       const CheckStart& started);
// A failing record; its message is "<check> failed".
nlohmann::json diag_fail(std::string_view check, std::string_view error, std::optional<std::string_view> fix,
                         const CheckStart& started);
// A record that waits for the user: it counts as passed and offers the page's action.
nlohmann::json diag_pending(std::string_view check, std::string_view message, std::string_view label,
                            std::string_view ui, const CheckStart& started);

}  // namespace td::health
