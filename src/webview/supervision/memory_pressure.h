#pragma once

// The one measure of memory the web-view supervision shares: the fraction of memory available
// and the instant of the last memory-pressure event (raised by the out-of-memory steering, or by
// the stop of one of our own page processes).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/slot.h"

namespace td::webview {

// MemAvailable ÷ MemTotal of a meminfo text; none when either line, its number or a total above
// zero is missing.
std::optional<double> fraction_from_meminfo(std::string_view meminfo);
// The same read from <proc_root>/meminfo; none when the file cannot be read.
std::optional<double> meminfo_fraction(const std::filesystem::path& proc_root);

// Where the supervision reads memory from: /proc unless a test puts its own reader in.
struct MemoryProbe {
  std::function<std::optional<double>()> fraction = [] { return meminfo_fraction("/proc"); };
};
base::Slot<MemoryProbe>& memory_probe();

// The fraction of memory available (0 to 1), or none when it cannot be read.
std::optional<double> mem_available_fraction();

// At most 15 % available (the comparison the steering uses everywhere).
bool at_most_15_percent(double fraction);

// Records a memory-pressure event now; the instant only ever moves forward.
void mark_memory_pressure(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
// The last event, if any.
std::optional<std::chrono::steady_clock::time_point> memory_pressure_at();
// Sets the instant to `now` when it is empty or at least `spacing` old; whether it did. The one
// way the periodic steering keeps its events apart.
bool claim_memory_pressure(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration spacing);
// Forgets the last event (tests only).
void clear_memory_pressure_for_tests();

// True when at most 15 % of memory is available, or else when the last pressure event is less
// than 180 s old.
bool under_memory_pressure(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace td::webview
