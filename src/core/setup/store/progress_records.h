#pragma once

// Where a set-up run is and how long its steps took: a one-line progress file that always shows
// the latest step event ("workspace-progress.txt"), and at the end of every run that reached its
// steps a timing summary in the log and in "setup-timing-workspace.json", which problem reports
// attach. Write failures are ignored: the run goes on.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace td::setup {

// One step that ran in this run, in run order (skipped steps have none): from its start to the
// end of its last try, the waits between tries included.
struct TimingEntry {
  std::string id;
  std::uint64_t ms = 0;
  bool ok = false;
};

// The progress lines: step number (steps completed or failed so far, plus 1), the length of the
// step list, the step id, then the event.
std::string progress_running(std::uint32_t number, std::size_t total, std::string_view id);
std::string progress_retry(std::uint32_t number, std::size_t total, std::string_view id, std::uint32_t attempt,
                           std::uint32_t limit, std::string_view reason);
std::string progress_done(std::uint32_t number, std::size_t total, std::string_view id);
// Only the failure text's first line, cut to 160 characters.
std::string progress_failed(std::uint32_t number, std::size_t total, std::string_view id, std::uint32_t attempts,
                            std::string_view failure);
// Replaces the progress file with the line.
void write_progress(std::string_view line);

// Milliseconds as seconds with one decimal: 1234 -> "1.2".
std::string seconds_text(std::uint64_t ms);

// [{id, ms, ok}] in run order.
nlohmann::json timings_json(const std::vector<TimingEntry>& entries);
// {finished_at, force, slowest (the six longest, equal times in run order), steps, total_ms}.
nlohmann::json timing_document(const std::vector<TimingEntry>& entries, std::uint64_t total_ms, bool force,
                               std::uint64_t finished_at);
// Logs "[run_all] TIMING ..." and writes the timing file, finished at the clock's time.
void record_run_timing(const std::vector<TimingEntry>& entries, std::uint64_t total_ms, bool force,
                       const base::Clock& clock);

}  // namespace td::setup
