#include "core/setup/store/legacy_reconcile.h"

#include "base/log.h"
#include "core/setup/store/legacy_store.h"

namespace td::setup {

namespace {

void reconcile_ensure_wsl_reboot(const shell::AppHandle& app, const StepState& state, const base::Clock& clock) {
  std::string requested;
  if (state.blocked_metadata && state.blocked_metadata->is_object()) {
    const auto it = state.blocked_metadata->find("requested_boot_id");
    if (it != state.blocked_metadata->end() && it->is_string()) requested = it->get<std::string>();
  }
  const std::string current_boot;  // not known on Linux
  base::log("[reconcile] ensure-wsl: requested_boot={} current_boot={}", requested, current_boot);
  if (legacy::is_blocked_step_snoozed(state, clock)) {
    base::log("[reconcile] reboot still pending but ensure-wsl is snoozed, skipping emit");
    return;
  }
  if (app) {
    app->emit("setup-reboot-still-pending",
              {{"step", "ensure-wsl"}, {"metadata", state.blocked_metadata.value_or(nullptr)}});
  }
  base::log("[reconcile] reboot has NOT happened yet, ensure-wsl stays Blocked.");
}

}  // namespace

void startup_reconcile(const shell::AppHandle& app, const base::Clock& clock) {
  for (const auto& [id, state] : legacy::load_state()) {
    if (!state.blocked_reason) continue;
    if ((id == "ensure-wsl" || id == "ensure-docker") && *state.blocked_reason == "reboot-pending") {
      reconcile_ensure_wsl_reboot(app, state, clock);
    } else {
      base::log("[reconcile] {} blocked on '{}', no handler, leaving as-is", id, *state.blocked_reason);
    }
  }
}

}  // namespace td::setup
