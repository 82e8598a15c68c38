/*
 * Reads the available share of memory from meminfo text and combines it with the instant of the
 * last pressure event into one verdict. Readers return none on missing or malformed input, and
 * none never counts as pressure. The instant is guarded by a mutex, while the share is read afresh
 * on each call.
 */
#include "webview/supervision/memory_pressure.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>


namespace td::webview {
namespace {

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
      // The whole second word must be a number; the unit after it is ignored, which is harmless
      // because it cancels out in the ratio.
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

// The literal is the next double above 0.15, so `<` here means "at most 0.15".
bool at_most_15_percent(double fraction) { return fraction < 0.15000000000000002; }

void MemoryPressure::mark(base::TimePoint at) {
  std::lock_guard lock(at_.mutex);
  if (!at_.value || *at_.value < at) at_.value = at;
}

std::optional<base::TimePoint> MemoryPressure::last() const {
  std::lock_guard lock(at_.mutex);
  return at_.value;
}

bool MemoryPressure::claim(base::TimePoint now, base::Duration spacing) {
  std::lock_guard lock(at_.mutex);
  // Test and update share one lock, so two callers cannot both succeed within `spacing`. Events
  // set by mark() hold a claim back too.
  if (at_.value && now - *at_.value < spacing) return false;
  at_.value = now;
  return true;
}

bool MemoryPressure::under_pressure(base::TimePoint now) const {
  if (const auto fraction = available_fraction(); fraction && at_most_15_percent(*fraction)) return true;
  const auto at = last();
  return at && now - *at < std::chrono::seconds(180);
}

}  // namespace td::webview
