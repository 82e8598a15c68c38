#pragma once

// The record every health check answers with: whether it passed, what it saw, how long it took
// and, when it failed, what to do. Members come out in ascending key order.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace td::health {

using CheckClock = std::chrono::steady_clock;

// Whole milliseconds since `started`.
std::uint64_t elapsed_ms(CheckClock::time_point started);

// A passing record; `details` absent leaves the member out, JSON null keeps it as null.
nlohmann::json diag_ok(std::string_view check, std::string_view message, std::optional<nlohmann::json> details,
                       CheckClock::time_point started);
// A failing record; its message is "<check> failed".
nlohmann::json diag_fail(std::string_view check, std::string_view error, std::optional<std::string_view> fix,
                         CheckClock::time_point started);
// A record that waits for the user: it counts as passed and offers the page's action.
nlohmann::json diag_pending(std::string_view check, std::string_view message, std::string_view label,
                            std::string_view ui, CheckClock::time_point started);

}  // namespace td::health
