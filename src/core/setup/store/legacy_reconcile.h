#pragma once

#include "base/clock.h"
#include "shell/app_shell.h"

namespace td::setup {

// Once per launch: a legacy ensure-wsl or ensure-docker step blocked on "reboot-pending" is
// reported to the page as still waiting for a restart (unless snoozed). This platform has no boot
// identity to compare, so a restart is never confirmed and the store is never written. The snooze is
// judged on the clock.
void startup_reconcile(const shell::AppHandle& app, const base::Clock& clock);

}  // namespace td::setup
