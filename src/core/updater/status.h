#pragma once

// The updater's one record of what it knows (shared by the commands and its background tasks),
// the folder of its state files, the reduced status file the control API reads, and the update
// mode the person chooses.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/updater/release.h"

namespace td::updater {

struct UpdaterStatus {
  std::string current_version{};
  std::optional<std::string> latest_version{};
  bool update_available = false;
  std::optional<std::string> last_check_at{};
  std::optional<std::string> last_check_error{};
  std::optional<std::string> minimum_required{};
  std::optional<VersionManifest> manifest{};
  bool installing = false;
  std::optional<std::string> staged_version{};
  std::string tier{};
  bool latest_is_public = false;
  bool below_floor = false;
  std::optional<std::string> floor{};
  std::optional<std::string> floor_notice{};
  bool installable = false;
  std::optional<std::string> not_installable{};
};

// The whole record, every member, in its own order.
nlohmann::json status_json(const UpdaterStatus& status);
// The sixteen members of "updater-status.json", keys in alphabetical order.
nlohmann::json status_file_json(const UpdaterStatus& status);

// The status behind its lock; the lock is held only for short copies and changes, never across a
// network wait or while files are written.
class SharedStatus {
 public:
  explicit SharedStatus(UpdaterStatus start) : status_(std::move(start)) {}
  UpdaterStatus copy() const {
    std::shared_lock lock(mutex_);
    return status_;
  }
  template <class Change>
  UpdaterStatus change(Change&& apply) {
    std::unique_lock lock(mutex_);
    apply(status_);
    return status_;
  }

 private:
  mutable std::shared_mutex mutex_;
  UpdaterStatus status_;
};
using StatusHandle = std::shared_ptr<SharedStatus>;

// The folder of every updater state file (the configuration folder).
std::filesystem::path td_data_dir();

// Writes "updater-status.json" whole; failures are silent.
void persist_status(const UpdaterStatus& status);

enum class UpdateMode { Auto, Prompt, Off };
// "updater-mode": exactly "auto" or "off" after trimming, anything else (or no file) Prompt.
UpdateMode read_update_mode();
// The command's rule: one of the three words exactly, else the refusal text and nothing written.
std::expected<void, std::string> set_update_mode(std::string_view mode);

// The current UTC time as RFC 3339 text, the offset written "+00:00" and the fraction of a second
// only when there is one, of the clock's wall time.
std::string rfc3339_now(const base::Clock& clock);

}  // namespace td::updater
