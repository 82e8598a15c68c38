/*
 * Reads the log text that goes into a problem report. report_log_tail returns the end of the
 * program's own log, and report_bridge_logs picks bridge logs from the home folder, by a given id
 * or by scanning for recent ones. Both cut long files from the front and then drop the broken
 * first line, so the newest entries survive.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/utf8.h"
#include "telemetry/report/report.h"

namespace td::telemetry::report {
namespace {

namespace fs = std::filesystem;

std::optional<std::chrono::seconds> age_of(const base::Clock& clock, const fs::path& path) {
  std::error_code ec;
  const auto modified = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto written = std::chrono::file_clock::to_sys(modified);
  const auto now = clock.wall_now();
  // A time in the future gives no age, and the callers then skip the file as they do for one that
  // cannot be read.
  if (written > now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - written);
}

// The log the program writes: the one the entry names in TD_LOG_PATH, else the configuration
// folder's.
fs::path app_log_path() {
  const char* path = std::getenv("TD_LOG_PATH");
  if (path != nullptr && *path != '\0') return path;
  return base::dirs_path("tessaren-desktop.log");
}

}  // namespace

std::string report_log_tail(std::size_t limit) {
  auto bytes = base::read_text_file(app_log_path());
  if (!bytes) return "(tessaren-desktop.log not readable)";
  const bool cut = bytes->size() > limit;
  // With a limit of 300, a file of 1000 bytes is kept from byte 700 on. The cut may fall inside a
  // UTF-8 character, which the lossy decoding copes with.
  std::string text = base::utf8_lossy(cut ? std::string_view(*bytes).substr(bytes->size() - limit) : std::string_view(*bytes));
  if (cut) {
    const auto line_end = text.find('\n');
    // Text without a line break is kept whole, since erasing up to one would leave nothing.
    if (line_end != std::string::npos) text.erase(0, line_end + 1);
  }
  return text;
}

std::vector<BridgeLog> report_bridge_logs(const base::Clock& clock, const std::optional<std::string>& bridge_id,
                                          bool scan) {
  std::vector<BridgeLog> out;
  // USERPROFILE is what a Windows session sets; a Linux session has only the home folder.
  fs::path home;
  if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && *profile != '\0' && base::is_valid_utf8(profile)) {
    home = profile;
  } else {
    home = base::home_dir();
  }
  const fs::path folder = home / ".velk" / "bridge-logs";
  std::vector<std::string> bases;
  if (bridge_id) {
    bases.push_back(*bridge_id);
  } else if (scan) {
    std::set<std::string> found;
    std::error_code ec;
    // The error_code forms do not throw: a missing folder ends the loop before it starts, and a
    // failing step ends it early.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = base::utf8_lossy(it->path().filename().string());
      std::string stem;
      // Tested before ".log", which also matches: "a.vd.log" must give "a", not "a.vd".
      if (name.ends_with(".vd.log")) {
        stem = name.substr(0, name.size() - 7);
      } else if (name.ends_with(".log")) {
        stem = name.substr(0, name.size() - 4);
      } else {
        continue;
      }
      // A crash log does not select a base by itself; it is added below when another file of that
      // base is recent.
      if (stem.ends_with(".crash")) continue;
      const auto age = age_of(clock, it->path());
      // Only files written in the last 7200 seconds, two hours, count in the scan. A given bridge
      // id skips this limit.
      if (!age || *age > std::chrono::seconds(7200)) continue;
      found.insert(stem);
    }
    for (const auto& stem : found) {
      // The set is sorted and free of duplicates, so these are the first three names in order, not
      // the three newest.
      if (bases.size() == 3) break;
      bases.push_back(stem);
    }
  }
  for (const auto& stem : bases) {
    for (std::string_view suffix : {".log", ".vd.log", "-activity.jsonl", ".crash.log"}) {
      const std::string name = stem + std::string(suffix);
      const fs::path path = folder / name;
      if (suffix == ".crash.log") {
        const auto age = age_of(clock, path);
        // Crash logs older than 604'800 seconds, seven days, are left out, even for a given bridge
        // id.
        if (!age || *age > std::chrono::seconds(604'800)) continue;
      }
      auto bytes = base::read_text_file(path);
      if (!bytes || bytes->empty()) continue;
      std::string kept = *bytes;
      // The limit is 200 KB for each file, not for all of them together.
      if (kept.size() > 204'800) {
        kept = kept.substr(kept.size() - 204'800);
        const auto line_end = kept.find('\n');
        if (line_end != std::string::npos) kept.erase(0, line_end + 1);
      }
      out.push_back({name, std::move(kept)});
    }
  }
  return out;
}

}  // namespace td::telemetry::report
