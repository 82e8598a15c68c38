#pragma once

// The watch over the disk that holds the workspace machine: a short history of its free space,
// how fast it shrinks, and the low, critical and filling notices sent through the companion
// bridge app. The statistics probe feeds it on every poll.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace td::workspace {

using DiskInstant = std::chrono::steady_clock::time_point;

struct DiskEta {
  double minutes = 0;
  double rate_mb_per_min = 0;
};

// Minutes until full and the loss rate from (instant, free MB) samples, oldest first.
std::optional<DiskEta> disk_eta(const std::vector<std::pair<DiskInstant, uint64_t>>& samples);

// The watch and what it remembers: the free-space samples, the last notices, the biggest folders of
// ~/project (listed inside the machine on the blocking pool, which may still write here after the
// watch's owner has let it go, so the record is shared with that job).
class DiskWatch {
 public:
  struct Boundaries {
    // The host package installer that is running, if any (installer_running()).
    std::function<std::optional<std::string>()> installer;
    // A long command inside the machine as the work user (dexec_long).
    std::function<std::expected<std::string, std::string>(const std::string& command, uint64_t limit_secs)> run_long;
    base::Clock& clock;
  };
  explicit DiskWatch(Boundaries boundaries);

  // Records a sample and may send notices.
  void low_disk_notice(uint64_t free_mb, const std::string& mount);
  // big, eta_min, installing, rate_mb_per_min, workspace_mb.
  nlohmann::json json() const;

 private:
  struct Record;
  void refresh_big_folders();

  Boundaries boundaries_;
  std::shared_ptr<Record> record_;
};

// Logs "[disk] toast ..." and sends the notice in the background.
void disk_toast(const std::string& id, const std::string& title, const std::string& body);
// The listing's lines as "name N GB" entries, joined with ", "; empty when no line was usable.
std::string big_folders_text(const std::string& listing);

// The workspace's virtual-disk file, ext4.vhdx in the distro-style runtime's folder under the
// local data directory. This host keeps the machine in a folder, so the file is normally absent.
std::filesystem::path workspace_vhdx_path();
// Its size in MB (bytes / 2^20); none when it does not exist.
std::optional<uint64_t> workspace_vhdx_mb();
// Whether no process holds the virtual-disk file: always, nothing here holds one.
inline bool vhdx_unheld(const std::filesystem::path& /*path*/) { return true; }

}  // namespace td::workspace
