#pragma once

// The small line-oriented stats text the statistics probe builds from the editor extension's
// answer, and the figures read back out of it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace td::workspace {

struct StatsTextFigures {
  uint64_t mem_total_mb = 0;
  uint64_t mem_avail_mb = 0;
  uint64_t cpu_total = 0;
  uint64_t cpu_idle = 0;
  uint64_t cores = 0;
  uint64_t oom_kills = 0;
  uint64_t oom_victim_rss_kb = 0;
  std::string oom_victim;
};

StatsTextFigures read_stats_text(std::string_view text);

// The extension's "/stats" answer as a stats text; none unless `ok` is true. Numbers that are
// missing or not unsigned count 0.
std::optional<std::string> stats_text_from_extension(const nlohmann::json& answer);

// CPU and memory as the probe reports them from one stats text.
struct TextFigures {
  double cpu_percent = 0;
  uint64_t mem_usage_mb = 0;
  uint64_t mem_limit_mb = 0;
  double mem_percent = 0;
  uint64_t cores = 0;
  bool stats_unknown = false;
  std::string source = "distro";
};

// Uses and updates the process-wide previous CPU sample and last good memory record; `now` is
// the wall-clock second stored with a good memory record.
TextFigures figures_from_text(std::string_view text, const StatsTextFigures& read, uint64_t now);

// Forgets the previous CPU sample and the last good memory record (tests).
void reset_text_samples();

}  // namespace td::workspace
