#pragma once

// The watch over the disk that holds the workspace machine: a short history of its free space,
// how fast it shrinks, and the low, critical and filling notices sent through the companion
// bridge app. The statistics probe feeds it on every poll.

#include <chrono>
#include <cstdint>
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

// The watch's surroundings: its clocks, the installer check, the notice sender, the folder listing
// and the virtual-disk size. Tests put stand-ins here.
struct DiskWatchHooks {
  std::function<DiskInstant()> now;
  std::function<uint64_t()> wall_secs;
  std::function<std::optional<std::string>()> installer_running;
  // Sends the bridge notice (verb "notify_user" and its arguments); runs on a background task.
  std::function<void(const nlohmann::json& args)> notify;
  // The output of the biggest-folders listing inside the machine (none on failure).
  std::function<std::optional<std::string>()> list_big_folders;
  std::function<std::optional<uint64_t>()> workspace_vhdx_mb;
};
DiskWatchHooks default_disk_watch_hooks();
base::Slot<DiskWatchHooks>& disk_watch_hooks();

// Records a sample and may send notices.
void low_disk_notice(uint64_t free_mb, const std::string& mount);
// big, eta_min, installing, rate_mb_per_min, workspace_mb.
nlohmann::json disk_watch_json();
// Logs "[disk] toast ..." and sends the notice in the background.
void disk_toast(const std::string& id, const std::string& title, const std::string& body);
// The listing's lines as "name N GB" entries, joined with ", "; empty when no line was usable.
std::string big_folders_text(const std::string& listing);

// Forgets the whole watch (tests).
void reset_disk_watch();

}  // namespace td::workspace
