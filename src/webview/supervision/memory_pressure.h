#pragma once

// The one measure of memory the web-view supervision shares: the fraction of memory available
// and the instant of the last memory-pressure event (raised by the out-of-memory steering, or by
// the stop of one of our own page processes).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/guarded.h"

namespace td::webview {

// MemAvailable ÷ MemTotal of a meminfo text; none when either line, its number or a total above
// zero is missing.
std::optional<double> fraction_from_meminfo(std::string_view meminfo);
// The same read from <proc_root>/meminfo; none when the file cannot be read.
std::optional<double> meminfo_fraction(const std::filesystem::path& proc_root);

// At most 15 % available (the comparison the steering uses everywhere).
bool at_most_15_percent(double fraction);

// The fraction of memory available and the last memory-pressure event, shared by the watches
// and the steering of one program. Safe from any thread.
class MemoryPressure {
 public:
  // Where the fraction available (0 to 1) is read; none when it cannot be.
  using Reader = std::function<std::optional<double>()>;
  explicit MemoryPressure(Reader reader = [] { return meminfo_fraction("/proc"); }) : reader_(std::move(reader)) {}

  // The fraction of memory available, or none when it cannot be read.
  std::optional<double> available_fraction() const { return reader_(); }

  // Records a memory-pressure event at `at`; the instant only ever moves forward.
  void mark(base::TimePoint at);
  // The last event, if any.
  std::optional<base::TimePoint> last() const;
  // Sets the instant to `now` when it is empty or at least `spacing` old; whether it did. The one
  // way the periodic steering keeps its events apart.
  bool claim(base::TimePoint now, base::Duration spacing);

  // True when at most 15 % of memory is available, or else when the last pressure event is less
  // than 180 s before `now`.
  bool under_pressure(base::TimePoint now) const;

 private:
  Reader reader_;
  mutable base::Guarded<std::optional<base::TimePoint>> at_;
};

}  // namespace td::webview
