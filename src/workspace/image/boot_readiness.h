#pragma once

// Small operations the boot and import sequences use to find out whether the freshly started
// workspace machine is usable and to put its first-run settings in place. All block.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "workspace/image/boot_diagnostics.h"

namespace td::workspace {

struct BootWaitLimits {
  std::chrono::milliseconds boot{std::chrono::seconds(150)};
  std::chrono::milliseconds journal{std::chrono::seconds(30)};
};

// The state words of `systemctl is-system-running` after which the machine counts as booted.
bool booted_state_word(std::string_view state);

// Waits once for the machine's init system to finish booting and shows its boot log on the first
// call of the run. Only a known finished-boot state ("running", or "degraded" when a unit failed)
// counts as booted; a time-out, a refusal or any other answer is an error. The wait is timed on
// the clock; the wait and the boot log go through `runner`.
std::expected<void, std::string> wait_distro_exec_ready(ManagementRunner& runner, const BootLineSink& line,
                                                        base::Clock& clock, const BootWaitLimits& limits = {});

// Each machine gets its own machine id from the root helper; nothing to do here.
void ensure_unique_machine_id(const BootLineSink& line);

// Checks that commands without an explicit user run as the work user (uid 1001), through `runner`.
// Never fails.
void pin_default_user_velk(ManagementRunner& runner, const BootLineSink& line);

// Gives code-server's user settings their first-run values (dark theme, no trust dialog, no
// Welcome tab). Never fails; the outcome is logged.
void seed_dark_editor_settings();

// That Python script, run as the work user (image/scripts/seed_editor_settings.py, whose text is
// editor_settings_seed_script() in workspace/image/scripts.h), merges those values into
// ~/.local/share/code-server/User/settings.json and prints "dark-seeded".

// Time since this run installed the machine platform; never recorded on this host.
std::optional<std::chrono::steady_clock::duration> since_wsl_install();

// Forget that the boot log was shown (tests).
void reset_boot_log_shown();

}  // namespace td::workspace
