#pragma once

// The disk-reclaim job: hands the space freed inside the workspace back to the host by compacting
// the workspace's disk image, then starts the workspace again and checks its disk. The workspace
// machine here keeps its files on this computer's own disk, so this program never starts a job:
// it picks up one that an earlier run left in the job folder, holds workspace commands until
// its compaction ends, and shows its progress.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/tasks.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/service_timing.h"

namespace td::health {

struct ReclaimStep {
  std::string id;
  std::string label;
  std::string status = "pending";  // pending, running, done, failed, skipped
  std::string detail;
};

struct ReclaimStatus {
  bool running = false;
  bool done = false;
  bool ok = false;
  std::string error;
  std::string step;
  double percent = 0;
  double compact_percent = 0;
  std::optional<std::uint64_t> eta_secs;
  std::uint64_t elapsed_secs = 0;
  std::vector<ReclaimStep> steps;
  std::uint64_t vhdx_before = 0;
  std::uint64_t vhdx_after = 0;
  std::uint64_t free_before = 0;
  std::uint64_t free_after = 0;
  std::string warning;
  bool asking = false;
  std::vector<std::string> ask_others;
};
// The status as the pages read it.
nlohmann::json reclaim_status_json(const ReclaimStatus& status);

// The last "<N> percent completed" of a compaction tool's output, capped at 100.
std::optional<double> last_percent(std::string_view output);
// Bytes as gigabytes with one decimal: "1.5 GB".
std::string gigabytes(std::uint64_t bytes);
// The failure tail: the last three non-empty lines that report no progress, " | "-joined, 300 chars.
std::string output_tail(std::string_view output);
// The disk check's verdict from its output: the warning text, or none when the disk is healthy.
std::optional<std::string> disk_check_warning(std::string_view output);

// Starts the workspace machine again after a compaction, on the services' waits through `runner`
// (blocking).
std::expected<void, std::string> start_workspace_again(const workspace::ServiceWaits& waits,
                                                       workspace::ManagementRunner& runner);

// The job's record, its waits and the outside it reads and drives: made once by the entry; a test
// makes its own with fakes and a test clock.
class DiskReclaim {
 public:
  struct Options {
    std::chrono::milliseconds poll = std::chrono::seconds(1);
    std::chrono::seconds compact_limit{4 * 3600};
    std::chrono::milliseconds start_limit = std::chrono::seconds(600);
  };
  struct Boundaries {
    base::Clock& clock;
    // The temporary directory that holds the job folder; empty: TMPDIR, else /tmp.
    std::filesystem::path temp_dir{};
    // A PowerShell expression's trimmed answer (blocking); there is none on this desktop.
    std::function<std::expected<std::string, std::string>(const std::string& script)> powershell =
        workspace::run_powershell_capture;
    // A command as root in the workspace (blocking).
    std::function<std::expected<std::string, std::string>(const std::string& command)> root_exec =
        workspace::wsl_exec_root;
    // A command as the work user in the workspace, straight through the root helper (blocking).
    std::function<std::expected<std::string, std::string>(const std::string& command)> user_exec =
        [](const std::string& command) { return workspace::wsl_exec_velk_direct(command); };
    // Starts the workspace again (blocking); the entry hands start_workspace_again on the
    // program's service waits and runner.
    std::function<std::expected<void, std::string>()> start_workspace;
  };
  explicit DiskReclaim(Boundaries boundaries) : DiskReclaim(std::move(boundaries), Options{}) {}
  DiskReclaim(Boundaries boundaries, Options options);
  DiskReclaim(const DiskReclaim&) = delete;
  DiskReclaim& operator=(const DiskReclaim&) = delete;

  // The job folder "td-disk-reclaim" in the temporary directory.
  std::filesystem::path folder() const;

  // The job record.
  std::expected<void, std::string> begin();
  void set_step(const std::string& id, const std::string& status, const std::string& detail);
  void set_pct(double value);
  // Marks now as the compaction step's start, from which its time estimate counts.
  void mark_compact_start();
  void with(const std::function<void(ReclaimStatus&)>& change);
  ReclaimStatus status() const;

  // The commands of the maintenance page.
  nlohmann::json estimate();
  std::expected<void, std::string> start();
  void answer(bool shutdown);
  // The user's answer to the job's shutdown question: 0 none yet, 1 approved, 2 declined.
  std::uint8_t decision() const { return decision_.load(); }

  // The start-up resume: returns at once; a job the folder shows runs in a task of its own. The
  // task is handed back so that a caller may await it (none when nothing was picked up).
  std::optional<boost::asio::awaitable<void>> resume_if_running();
  void resume_task();

  // The job body after the resume reported "trim" and "stop" done.
  boost::asio::awaitable<void> run_job();

 private:
  struct Run {
    ReclaimStatus status;
    base::TimePoint began;
    std::optional<base::TimePoint> compact_began;
    std::uint64_t compact_estimate_secs = 60;
  };

  std::uint64_t drive_free_bytes();
  boost::asio::awaitable<void> resume_body(std::filesystem::path folder);

  Boundaries boundaries_;
  Options options_;
  mutable base::Guarded<std::optional<Run>> state_;
  std::atomic<std::uint8_t> decision_{0};
};

}  // namespace td::health
