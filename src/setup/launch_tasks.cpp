#include "base/log.h"
#include "base/module_info.h"
#include "base/tasks.h"
#include "setup/legacy_reconcile.h"
#include "setup/setup.h"
#include "workspace/services/code_server_updates.h"

// The launch-time set-up tasks. This build holds the reconcile of the legacy step store, the
// code-server update poller and the workspace update listeners; the trigger watcher, the resumes
// and the editor preparation say once that they are not available.

namespace td::setup {

namespace {

void not_started(std::string_view what) { base::log("[app] {}: {}", what, base::kNotAvailable); }

}  // namespace

void start_launch_tasks(const shell::AppHandle& app) {
  not_started("set-up trigger watcher, launch-time resume, workspace identity check, editor preparation");
  base::spawn_blocking("setup-reconcile", [app] { startup_reconcile(app); });
  workspace::wsl_updates::spawn(app);
}

void start_post_reboot_resume(const shell::AppHandle&) { not_started("post-reboot resume"); }

// Each event starts one task; its outcome goes to the log, not to the sender.
void on_workspace_check_updates(const shell::AppHandle& app, const nlohmann::json&) {
  base::spawn_blocking("workspace-check-updates", [app] { workspace::wsl_updates::run_check(app); });
}
void on_workspace_apply_updates(const shell::AppHandle& app, const nlohmann::json&) {
  base::spawn_blocking("workspace-apply-updates", [app] { workspace::wsl_updates::apply(app); });
}

}  // namespace td::setup
