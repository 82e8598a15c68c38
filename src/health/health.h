#pragma once

// What the rest of the program calls of the workspace health checks: the watchdogs started at
// launch, the resumed disk reclaim and the consent state of a workspace-image migration.

#include <functional>
#include <string>

#include "base/slot.h"
#include "shell/app_shell.h"

namespace td::health {

// Resumes a disk-reclaim job that an earlier run left running; returns at once.
void resume_disk_reclaim(const shell::AppHandle& app);
// The watchdog that recovers a workspace machine that stops answering; returns at once.
void start_workspace_watchdog(const shell::AppHandle& app);
// Compares the local clock with the maker's services and warns when it is off; returns at once.
void start_clock_watch(const shell::AppHandle& app);

// The workspace-image migration waiting for the user's consent (installed tag, expected tag),
// and clearing it.
void set_pending_migration(const std::string& installed, const std::string& expected);
void clear_pending_migration();
// Reads and clears the user's one-shot approval of that migration.
bool take_migration_approval();

// The consent state above, replaceable by a test.
struct MigrationConsent {
  std::function<void(const std::string& installed, const std::string& expected)> set_pending;
  std::function<void()> clear_pending;
  std::function<bool()> take_approval;
};
base::Slot<MigrationConsent>& migration_consent();

}  // namespace td::health
