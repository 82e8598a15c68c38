#pragma once

// The watch over the disk that holds the workspace machine: a short history of its free space,
// how fast it shrinks, and the low, critical and filling notices sent through the companion
// bridge app. The statistics probe feeds it on every poll.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/slot.h"

namespace td::workspace {

using DiskInstant = std::chrono::steady_clock::time_point;

struct DiskEta {
  double minutes = 0;
  double rate_mb_per_min = 0;
};

// Minutes until full and the loss rate from (instant, free MB) samples, oldest first.
std::optional<DiskEta> disk_eta(const std::vector<std::pair<DiskInstant, uint64_t>>& samples);

// The watch's clocks; tests put stand-ins here. The installer check goes through installer_scan()
// and the folder listing through machine_exec().
struct DiskWatchTiming {
  std::function<DiskInstant()> now = [] { return std::chrono::steady_clock::now(); };
  // Unix seconds.
  std::function<uint64_t()> wall_secs = [] {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? uint64_t{0} : static_cast<uint64_t>(secs);
  };
};
base::Slot<DiskWatchTiming>& disk_watch_timing();

// Records a sample and may send notices.
void low_disk_notice(uint64_t free_mb, const std::string& mount);
// big, eta_min, installing, rate_mb_per_min, workspace_mb.
nlohmann::json disk_watch_json();
// Logs "[disk] toast ..." and sends the notice in the background.
void disk_toast(const std::string& id, const std::string& title, const std::string& body);
// The listing's lines as "name N GB" entries, joined with ", "; empty when no line was usable.
std::string big_folders_text(const std::string& listing);

// The workspace's virtual-disk file, ext4.vhdx in the distro-style runtime's folder under the
// local data directory. This host keeps the machine in a folder, so the file is normally absent.
std::filesystem::path workspace_vhdx_path();
// Its size in MB (bytes / 2^20); none when it does not exist.
std::optional<uint64_t> workspace_vhdx_mb();

// Forgets the whole watch (tests).
void reset_disk_watch();

}  // namespace td::workspace
