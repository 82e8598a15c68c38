/*
 * Turns step events and step timings into text and JSON, and writes them to two files in the same
 * directory. The line builders only format, so a caller passes their result to write_progress
 * itself. At the end of a run, record_run_timing takes the entries in run order, logs the slowest
 * and stores the same figures as a JSON document. Nothing is kept in memory between calls.
 */
#include "core/setup/store/progress_records.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/utf8.h"

namespace td::setup {

namespace {

constexpr std::size_t kSlowest = 6;

// Sorts a copy, so the caller's entries stay in run order for the `steps` array. The stable sort
// keeps equal times in run order: a 5 ms, b 9 ms, c 5 ms gives b, a, c.
std::vector<TimingEntry> slowest_first(const std::vector<TimingEntry>& entries) {
  std::vector<TimingEntry> sorted = entries;
  std::stable_sort(sorted.begin(), sorted.end(), [](const TimingEntry& a, const TimingEntry& b) { return a.ms > b.ms; });
  return sorted;
}

std::uint64_t unix_seconds(const base::Clock& clock) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number, so
  // it becomes 0.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace

std::string progress_running(std::uint32_t number, std::size_t total, std::string_view id) {
  return fmt::format("{}/{} {} RUNNING", number, total, id);
}

std::string progress_retry(std::uint32_t number, std::size_t total, std::string_view id, std::uint32_t attempt,
                           std::uint32_t limit, std::string_view reason) {
  return fmt::format("{}/{} {} RETRY {}/{}: {}", number, total, id, attempt, limit, reason);
}

std::string progress_done(std::uint32_t number, std::size_t total, std::string_view id) {
  return fmt::format("{}/{} {} DONE", number, total, id);
}

std::string progress_failed(std::uint32_t number, std::size_t total, std::string_view id, std::uint32_t attempts,
                            std::string_view failure) {
  // Without a newline find returns npos and substr takes the whole text, so a one-line or empty
  // failure needs no case of its own.
  const std::string_view first = failure.substr(0, failure.find('\n'));
  return fmt::format("{}/{} {} FAILED (after {} attempts): {}", number, total, id, attempts,
                     base::utf8_prefix(first, 160));
}

void write_progress(std::string_view line) {
  (void)base::write_file_atomic(base::dirs_path_pub("wsl-progress.txt"), line, 0644);
}

std::string seconds_text(std::uint64_t ms) { return fmt::format("{:.1f}", static_cast<double>(ms) / 1000.0); }

nlohmann::json timings_json(const std::vector<TimingEntry>& entries) {
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& e : entries) steps.push_back({{"id", e.id}, {"ms", e.ms}, {"ok", e.ok}});
  return steps;
}

nlohmann::json timing_document(const std::vector<TimingEntry>& entries, std::uint64_t total_ms, bool force,
                               std::uint64_t finished_at) {
  const auto sorted = slowest_first(entries);
  // Starting from array() makes a run without entries give [] and not null.
  nlohmann::json slowest = nlohmann::json::array();
  for (std::size_t i = 0; i < sorted.size() && i < kSlowest; ++i) {
    slowest.push_back({{"id", sorted[i].id}, {"ms", sorted[i].ms}});
  }
  return {{"finished_at", finished_at},
          {"force", force},
          {"slowest", std::move(slowest)},
          {"steps", timings_json(entries)},
          {"total_ms", total_ms}};
}

void record_run_timing(const std::vector<TimingEntry>& entries, std::uint64_t total_ms, bool force,
                       const base::Clock& clock) {
  const auto sorted = slowest_first(entries);
  std::string joined;
  for (std::size_t i = 0; i < sorted.size() && i < kSlowest; ++i) {
    if (i) joined += ", ";
    joined += fmt::format("{} {}s", sorted[i].id, seconds_text(sorted[i].ms));
  }
  // The total is the caller's figure, not the sum of the entries, so the two can differ.
  base::log("[run_all] TIMING total {}s over {} steps; slowest: {}", seconds_text(total_ms), entries.size(), joined);
  const nlohmann::json document = timing_document(entries, total_ms, force, unix_seconds(clock));
  (void)base::write_file_atomic(base::dirs_path_pub("setup-timing-wsl.json"), document.dump(2), 0644);
}

}  // namespace td::setup
