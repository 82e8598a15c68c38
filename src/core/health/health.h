#pragma once

// What the rest of the program calls of the workspace health checks: the watchdogs started at
// launch, the resumed disk reclaim and the consent state of a workspace-image migration.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/clock.h"
#include "base/coded_refusal.h"
#include "base/slot.h"

namespace td::health {

// Resumes a disk-reclaim job that an earlier run left running; returns at once.
void resume_disk_reclaim(const shell::AppHandle& app);
// The watchdog that recovers a workspace machine that stops answering; returns at once.
void start_workspace_watchdog(const shell::AppHandle& app);
// The two above as the recovery library (health/recovery/) does them, installed by the entry.
struct Recovery {
  std::function<void(const shell::AppHandle& app)> start_watchdog;
  std::function<void(const shell::AppHandle& app)> resume_disk_reclaim;
};
base::Slot<Recovery>& recovery();
// Compares the local clock with the maker's services and warns when it is off; returns at once.
void start_clock_watch(const shell::AppHandle& app);
// The clock watch of the checks library, installed by the entry.
struct ClockWatch {
  std::function<void(const shell::AppHandle& app)> start;
};
base::Slot<ClockWatch>& clock_watch();

// The workspace-image migration waiting for the user's consent (installed tag, expected tag),
// and clearing it.
void set_pending_migration(const std::string& installed, const std::string& expected);
void clear_pending_migration();
// Reads and clears the user's one-shot approval of that migration.
bool take_migration_approval();
// Sets or withdraws that approval (the control API's approve and decline).
void set_migration_approval(bool approved);
std::optional<std::pair<std::string, std::string>> pending_migration();
// The audit record of the pending migration (what a re-image would not keep); none clears it.
std::optional<nlohmann::json> pending_migration_audit();
void set_pending_migration_audit(std::optional<nlohmann::json> audit);

// The consent card's record "migration-nag.json" for one expected image tag. `now` is Unix
// seconds; the forms with a clock read its wall time.
nlohmann::json migration_nag_read();
void migration_nag_seen(const std::string& expected, const base::Clock& clock);
void migration_nag_seen(const std::string& expected, uint64_t now);
// age_days, dismissals, stuck, and for a matching record approved_secs_ago and in_flight.
nlohmann::json migration_nag_state(const std::string& expected, const base::Clock& clock);
nlohmann::json migration_nag_state(const std::string& expected, uint64_t now);
void migration_nag_approved(const std::string& expected, const base::Clock& clock);
void migration_nag_approved(const std::string& expected, uint64_t now);
void migration_nag_dismissed(const std::string& expected, const base::Clock& clock);
void migration_nag_dismissed(const std::string& expected, uint64_t now);
void migration_nag_clear();

// The newest workspace statistics snapshot with the Unix milliseconds it was stored at, kept in
// memory so that control routes answer without asking the workspace; stamped on the clock.
void push_workspace_stats(nlohmann::json snapshot, const base::Clock& clock);
std::optional<std::pair<uint64_t, nlohmann::json>> last_workspace_stats();
void reset_workspace_stats();  // tests

// Why there is no health object of the workspace to read, as a value with a code.
enum class WorkspaceHealthRefusalCode {
  no_probes,  // this build has no probes of the workspace installed
};
using WorkspaceHealthRefusal = base::CodedRefusal<WorkspaceHealthRefusalCode>;

// The canonical health object of the workspace and its editor, built by the workspace's probes
// (blocking), or that there are none.
struct WorkspaceHealth {
  std::function<std::expected<nlohmann::json, WorkspaceHealthRefusal>()> json;
};
base::Slot<WorkspaceHealth>& workspace_health();
// The health object as its readers take it; without probes it is {"error": "workspace health is
// not available in this build", "ok": false}.
nlohmann::json workspace_health_json();

// The consent state above as the workspace's boot and the launch-time check reach it: the
// program's own unless a caller hands others.
struct MigrationConsent {
  std::function<void(const std::string& installed, const std::string& expected)> set_pending = set_pending_migration;
  std::function<void()> clear_pending = clear_pending_migration;
  std::function<bool()> take_approval = take_migration_approval;
};

// Whether the workspace machine's management plane answers a status query now: the machine list
// (from machinectl in process; only when machinectl cannot run at all, the root helper's own list
// under the limit), or why not ("the workspace helper did not answer for 8s"). Blocks.
std::expected<std::string, std::string> wsl_plane_probe(std::uint64_t limit_secs);
// Hung helper processes. Nothing on this host counts them: always 0.
std::uint32_t wsl_stuck_count();

// The terminal dropdown profile of the workspace machine, where a desktop has one: this one has
// none, so removing and ensuring it both end at once and change nothing.
void clean_terminal_profiles(const std::string& machine);
void ensure_terminal_profile(const std::string& machine, const std::string& profile);

// The unwedge repair's record (running, outcome, log); no repair writes it on this host.
struct WslRepairRecord {
  bool running = false;
  std::optional<bool> result;
  std::vector<std::string> log;
};
WslRepairRecord wsl_repair_record();

// The wake-from-sleep watcher. No module of this program watches for wake-ups on this desktop: it
// has no state to show (none), and its heal cascade and header preview answer false, which the wake
// routes report as "not registered".
std::optional<nlohmann::json> wake_state();
bool wake_simulate(const std::string& message);
bool wake_preview();
bool wake_preview_hide();

}  // namespace td::health
