#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace td::setup {

// An RFC 3339 date and time ("2026-12-17T08:00:00Z", "...+02:00", fractions allowed); nullopt
// for anything else, a text without an offset included.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// The time as RFC 3339 in UTC with the offset "+00:00" and as many fraction digits as needed.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace td::setup
