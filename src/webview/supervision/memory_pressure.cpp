#include "webview/supervision/memory_pressure.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "base/guarded.h"

namespace td::webview {
namespace {

using PressureAt = base::Guarded<std::optional<std::chrono::steady_clock::time_point>>;
PressureAt& pressure() {
  static PressureAt state;
  return state;
}

std::optional<double> value_of(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line.starts_with(key)) {
      std::istringstream words{std::string(line)};
      std::string first, second;
      if (!(words >> first >> second)) return std::nullopt;
      char* stop = nullptr;
      const double value = std::strtod(second.c_str(), &stop);
      if (stop == second.c_str() || *stop != '\0') return std::nullopt;
      return value;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> fraction_from_meminfo(std::string_view meminfo) {
  const auto available = value_of(meminfo, "MemAvailable:");
  const auto total = value_of(meminfo, "MemTotal:");
  // A zero total would give infinity or NaN, which every threshold would misread.
  if (!available || !total || !(*total > 0)) return std::nullopt;
  return *available / *total;
}

std::optional<double> meminfo_fraction(const std::filesystem::path& proc_root) {
  std::ifstream file(proc_root / "meminfo");
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return fraction_from_meminfo(text.str());
}

TD_SLOT(webview, memory_probe, MemoryProbe);

std::optional<double> mem_available_fraction() { return memory_probe().get()->fraction(); }

bool at_most_15_percent(double fraction) { return fraction < 0.15000000000000002; }

void mark_memory_pressure(std::chrono::steady_clock::time_point at) {
  auto& state = pressure();
  std::lock_guard lock(state.mutex);
  if (!state.value || *state.value < at) state.value = at;
}

std::optional<std::chrono::steady_clock::time_point> memory_pressure_at() {
  auto& state = pressure();
  std::lock_guard lock(state.mutex);
  return state.value;
}

bool claim_memory_pressure(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration spacing) {
  auto& state = pressure();
  std::lock_guard lock(state.mutex);
  if (state.value && now - *state.value < spacing) return false;
  state.value = now;
  return true;
}

void clear_memory_pressure_for_tests() {
  auto& state = pressure();
  std::lock_guard lock(state.mutex);
  state.value.reset();
}

bool under_memory_pressure(std::chrono::steady_clock::time_point now) {
  if (const auto fraction = mem_available_fraction(); fraction && at_most_15_percent(*fraction)) return true;
  const auto at = memory_pressure_at();
  return at && now - *at < std::chrono::seconds(180);
}

}  // namespace td::webview
