/*
 * Turns free-space readings into occasional desktop notices and a JSON summary. low_disk_notice
 * stores a sample, asks disk_eta how fast space shrinks and decides under the record's mutex which
 * notices are due, then builds and sends their texts with the mutex released. Listing the big
 * folders is slow, so a background job does it and leaves the text in the shared record for that
 * call or a later one to pick up. json reads the same record without adding to it, so its estimate
 * depends on low_disk_notice having been fed before.
 */
#include "workspace/stats/disk_watch.h"

#include <cmath>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/log.h"
#include "base/tasks.h"
#include "core/bridge/bridge.h"
#include "core/workspace/exec/command_forms.h"

namespace td::workspace {
namespace {

using Samples = std::vector<std::pair<DiskInstant, uint64_t>>;

// Both limits are exclusive: 5120 MB free still counts as low, and 10240 MB as neither.
constexpr uint64_t kCriticalBelowMb = 5120;
constexpr uint64_t kLowBelowMb = 10240;

// Fractions are cut off, so a test for more than 899 passes from 900 full seconds on, while "<=
// 1200" still admits 1200.9 seconds.
int64_t whole_secs(DiskInstant later, DiskInstant earlier) {
  return std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count();
}

double round_half_away(double x) { return std::round(x); }

}  // namespace

// The mutex guards all the other fields and is not recursive, so nothing called with it held may
// lock it again.
struct DiskWatch::Record {
  std::mutex mutex;
  Samples samples;
  // The instant at which the listing finished, and its text; unset until a first usable listing.
  std::optional<std::pair<DiskInstant, std::string>> big;
  std::optional<DiskInstant> last_level_notice;
  std::optional<DiskInstant> last_filling_notice;
  std::optional<DiskInstant> last_installer_log;
  // The UTC day, counted from 1970, that level_today belongs to.
  uint64_t day = 0;
  bool big_refreshing = false;
  // The level last announced on that day: 0 none, 1 low, 2 critical. It cannot fall within a day,
  // because 1 is chosen only from 0.
  int level_today = 0;
};

DiskWatch::DiskWatch(Boundaries boundaries)
    : boundaries_(std::move(boundaries)), record_(std::make_shared<Record>()) {}

// The listing's age counts from when it was made.
void DiskWatch::refresh_big_folders() {
  // The job holds the record, a copy of run_long and the clock's address, but not the watch, so
  // only the clock has to outlive it.
  base::spawn_blocking("disk-big-folders", [clock = &boundaries_.clock, record = record_, run_long = boundaries_.run_long] {
    // The inner limit of 150 seconds ends du before the outer 170 run out, which leaves sort and
    // head time to print. The second pattern adds hidden entries without taking in "." and "..".
    const auto listed = run_long(
        "cd /home/velk/project 2>/dev/null && timeout 150 nice -n 19 ionice -c3 du -xsm -- * .[!.]* 2>/dev/null | "
        "sort -rn | head -4",
        170);
    const auto text = big_folders_text(listed ? *listed : std::string());
    std::lock_guard lock(record->mutex);
    record->big_refreshing = false;
    // A failed or empty listing keeps the old text with its old instant, so the next call that
    // wants folders may start another one.
    if (!text.empty()) record->big = std::pair{clock->now(), text};
  });
}

std::filesystem::path workspace_vhdx_path() {
  return base::local_data_dir() / "Velk" / "TessarenDesktop" / "wsl" / std::string(kMachineName) / "ext4.vhdx";
}

std::optional<uint64_t> workspace_vhdx_mb() {
  std::error_code ec;
  const auto path = workspace_vhdx_path();
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto bytes = std::filesystem::file_size(path, ec);
  // The file can vanish between the two calls, so the size needs its own check.
  if (ec) return std::nullopt;
  return bytes / (1024 * 1024);
}

// The rate is the average over the last 20 minutes. With 30000 MB ten minutes ago and 28000 MB now
// it is 200 MB a minute, and 28000 / 200 leaves 140 minutes. A span under 5 minutes or a loss
// under 20 MB a minute gives none.
std::optional<DiskEta> disk_eta(const Samples& samples) {
  if (samples.empty()) return std::nullopt;
  const auto& newest = samples.back();
  const std::pair<DiskInstant, uint64_t>* oldest = nullptr;
  // Samples run oldest first, so the first one inside the window is the oldest usable. The newest
  // lies 0 seconds from itself, so the loop always finds one.
  for (const auto& s : samples) {
    if (whole_secs(newest.first, s.first) <= 1200) {
      oldest = &s;
      break;
    }
  }
  if (!oldest || oldest->second <= newest.second) return std::nullopt;
  const double span_min = std::chrono::duration<double>(newest.first - oldest->first).count() / 60.0;
  if (span_min < 5.0) return std::nullopt;
  const double rate = static_cast<double>(oldest->second - newest.second) / span_min;
  if (rate < 20.0) return std::nullopt;
  // The latest step must show the loss too: after a large copy ends, the average stays high for a
  // while, and this ends the estimate at the first flat sample. Two samples of one instant skip
  // the test, as their interval would be a zero divisor.
  if (samples.size() >= 2) {
    const auto& prev = samples[samples.size() - 2];
    const double interval = std::chrono::duration<double>(newest.first - prev.first).count() / 60.0;
    if (interval > 0) {
      if (prev.second <= newest.second) return std::nullopt;
      if (static_cast<double>(prev.second - newest.second) / interval < 20.0) return std::nullopt;
    }
  }
  return DiskEta{static_cast<double>(newest.second) / rate, rate};
}

std::string big_folders_text(const std::string& listing) {
  std::istringstream lines(listing);
  std::string line, joined;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string size_text, name;
    if (!(words >> size_text >> name)) continue;
    char* end = nullptr;
    const double mb = std::strtod(size_text.c_str(), &end);
    // The whole first word must be a number, which drops stray messages. A line of 3072 and
    // "build" becomes "build 3 GB".
    if (end == size_text.c_str() || *end != '\0') continue;
    if (!joined.empty()) joined += ", ";
    joined += fmt::format("{} {:.0f} GB", name, mb / 1024.0);
  }
  return joined;
}

void disk_toast(const std::string& id, const std::string& title, const std::string& body) {
  base::log("[disk] toast {}: {} | {}", id, title, body);
  nlohmann::json args{{"id", id},
                      {"title", title},
                      {"body", body},
                      {"scenario", "reminder"},
                      {"focus", {{"host", true}}},
                      {"reason", "This computer's disk is low on space, which can crash Tessaren's workspace"}};
  // The job owns the arguments, so the caller neither waits for the bridge nor has to keep its
  // strings alive.
  base::spawn_blocking("disk-toast", [args = std::move(args)] {
    // Any answer or failure is only dropped: the log line is the trace.
    (void)bridge::send_command("notify_user", args);
  });
}

void DiskWatch::low_disk_notice(uint64_t free_mb, const std::string& mount) {
  const auto now = boundaries_.clock.now();
  const uint64_t day = boundaries_.clock.unix_ms() / 1000 / 86400;
  auto& w = *record_;
  int level = 0;
  bool filling = false;
  std::optional<DiskEta> eta;
  {
    std::lock_guard lock(w.mutex);
    // A call within 55 seconds of the last sample adds none, but its free_mb is still held against
    // the limits. Keeping 30 minutes leaves more history than the 20 minutes disk_eta looks at.
    if (w.samples.empty() || whole_secs(now, w.samples.back().first) >= 55) {
      w.samples.emplace_back(now, free_mb);
      std::erase_if(w.samples, [&](const auto& s) { return whole_secs(now, s.first) > 1800; });
    }
    if (day != w.day) {
      w.day = day;
      w.level_today = 0;
    }
    eta = disk_eta(w.samples);
    // Critical repeats every 15 minutes while it lasts; low comes once a day, and not after a
    // critical notice. Readings of 9000, 5000 and 9000 MB on one day give low, critical and then
    // silence.
    if (free_mb < kCriticalBelowMb) {
      if (w.level_today < 2 || !w.last_level_notice || whole_secs(now, *w.last_level_notice) > 899) level = 2;
    } else if (free_mb < kLowBelowMb) {
      if (w.level_today == 0) level = 1;
    }
    if (level != 0) {
      w.last_level_notice = now;
      w.level_today = level;
    }
    // Asked with the mutex held, so installer() must not call back into this watch. A running
    // installer holds back the filling notice only; the level is already decided.
    const auto installer = boundaries_.installer();
    if (installer) {
      if (eta && (!w.last_installer_log || whole_secs(now, *w.last_installer_log) > 599)) {
        w.last_installer_log = now;
        base::log("[disk] space is falling while {} installs: not a filling disk, no alert", *installer);
      }
    } else if (eta && eta->minutes < 60 &&
               (!w.last_filling_notice || whole_secs(now, *w.last_filling_notice) > 599)) {
      w.last_filling_notice = now;
      filling = true;
    }
  }
  std::optional<std::string> big;
  if (free_mb < kLowBelowMb || eta) {
    // The flag is tested and set under one lock, so two callers cannot start two listings. A
    // listing serves for 6 hours.
    std::lock_guard lock(w.mutex);
    if ((!w.big || whole_secs(now, w.big->first) > 21599) && !w.big_refreshing) {
      w.big_refreshing = true;
      refresh_big_folders();
    }
  }
  {
    // The job may still be running, so a first notice can go out without folders, and a later one
    // with the previous list.
    std::lock_guard lock(w.mutex);
    if (w.big) big = w.big->second;
  }
  std::optional<std::string> usage;
  if (auto mb = workspace_vhdx_mb()) {
    usage = fmt::format("Tessaren's workspace uses {:.0f} GB of it", static_cast<double>(*mb) / 1024.0);
  }
  std::string detail;
  if (usage && big) {
    detail = fmt::format("{}; biggest folders in ~/project: {}.", *usage, *big);
  } else if (usage) {
    detail = fmt::format("{}.", *usage);
  } else if (big) {
    detail = fmt::format("Biggest folders in ~/project: {}.", *big);
  }
  const double free_gb = static_cast<double>(free_mb) / 1024.0;
  if (filling) {
    // filling is set only when eta has a value. The floor of 1 makes 0.3 minutes read as "1
    // minute" instead of "0 minutes".
    const double minutes = round_half_away(std::max(eta->minutes, 1.0));
    disk_toast("td-disk-filling",
               fmt::format("{} will be full in about {:.0f} minute{}", mount, minutes, minutes == 1.0 ? "" : "s"),
               fmt::format("It is losing {:.1f} GB every 10 minutes ({:.1f} GB left). When it fills, Tessaren's "
                           "workspace stops. Free up space now. {}",
                           eta->rate_mb_per_min * 10.0 / 1024.0, free_gb, detail));
  }
  if (level == 1) {
    disk_toast("td-disk-low", fmt::format("{} is getting full: {:.0f} GB left", mount, free_gb),
               fmt::format("Tessaren's workspace lives on {} and grows as your AIs work. Free up some space soon. {}",
                           mount, detail));
  } else if (level == 2) {
    disk_toast("td-disk-critical", fmt::format("{} is almost full: {:.1f} GB left", mount, free_gb),
               fmt::format("Tessaren's workspace can crash when the disk fills. Free up space now. {}", detail));
  }
}

nlohmann::json DiskWatch::json() const {
  // Both of these look at files, so they come before the lock and do not hold up low_disk_notice.
  const auto installer = boundaries_.installer();
  const auto vhdx = workspace_vhdx_mb();
  auto& w = *record_;
  std::lock_guard lock(w.mutex);
  // During an install the estimate and the rate are both null, even while space falls.
  const auto eta = installer ? std::nullopt : disk_eta(w.samples);
  nlohmann::json out;
  out["big"] = w.big ? nlohmann::json(w.big->second) : nlohmann::json(nullptr);
  out["eta_min"] = eta ? nlohmann::json(round_half_away(eta->minutes)) : nlohmann::json(nullptr);
  out["installing"] = installer ? nlohmann::json(*installer) : nlohmann::json(nullptr);
  out["rate_mb_per_min"] = eta ? nlohmann::json(round_half_away(eta->rate_mb_per_min)) : nlohmann::json(nullptr);
  out["workspace_mb"] = vhdx ? nlohmann::json(*vhdx) : nlohmann::json(nullptr);
  return out;
}

}  // namespace td::workspace
