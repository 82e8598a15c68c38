#pragma once

// Turns a verified golden-image tarball into the workspace machine and keeps trying until the
// machine really runs a command: a progress line while the archive unpacks, an exec check, up to
// four attempts with the half-built machine and the partial install directory cleared between
// them, and a bounded wait for the helper to answer before each retry. All calls block.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/slot.h"
#include "core/workspace/exec/exec_failure.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/step_lines.h"
#include "workspace/image/boot_readiness.h"

namespace td::workspace {

struct ImportTiming {
  std::chrono::milliseconds import_limit{std::chrono::seconds(600)};
  std::chrono::milliseconds progress_tick{std::chrono::seconds(3)};
  std::chrono::milliseconds exec_check_limit{std::chrono::seconds(180)};
  // The helper-answer wait counts in whole seconds: probe every 2, a note every 6, give up at 30.
  uint64_t answer_wait_secs = 30;
  uint64_t platform_wait_secs = 1500;
  std::chrono::seconds settle_pause{20};
};

// What the import reaches outside itself: the clock its waits between probes pass on, the runner
// its commands go through, and the time since this run installed the machine platform (never on
// this host).
struct ImportBoundaries {
  base::Clock& clock;
  ManagementRunner& runner;
  std::function<std::optional<base::Duration>()> since_install = since_wsl_install;
};

std::expected<void, std::string> import_distro_with_recovery(const std::filesystem::path& install_dir,
                                                             const std::filesystem::path& tarball,
                                                             const BootLineSink& line,
                                                             const ImportBoundaries& boundaries,
                                                             const ImportTiming& timing = {});

// Removes a left-over install directory and re-creates it empty.
void clean_partial_import_dir(const std::filesystem::path& install_dir, const BootLineSink& line);

bool wsl_virtualization_unavailable(std::string_view text);
// An import the WSL may still be running on its side: the call ran past its limit, or the WSL
// said the machine is busy.
bool import_still_running_on_wsl_side(const ExecFailure& failure);
bool virt_error_may_be_settling(uint32_t attempt, std::optional<base::Duration> since_install);
std::string virtualization_help_message();

// Removes the machine on request. A failed registration query is an error, never "nothing to do":
// an unanswered query says nothing about whether there is a machine to remove.
std::expected<std::string, std::string> unregister_distro(ManagementRunner& runner);
// Removing the machine and its cached image as set-up's halt screen and reset do it: the stop (the
// runner's terminate_machine, its outcome not examined), the removal above, forgetting the
// registration (clear_lxss_cache) and deleting the cached image (delete_cached_tarball, true when a
// file went); program_machine_removal unless a test hands stand-ins.
void stop_machine_quietly(const ManagementRunner& runner);
void forget_machine_registration();
bool delete_cached_image_file();
struct MachineRemoval {
  std::function<void()> terminate;
  std::function<std::expected<std::string, std::string>()> unregister;
  std::function<void()> forget_registration = forget_machine_registration;
  std::function<bool()> delete_cached_image = delete_cached_image_file;
};
// The program's removal through `runner`, which lives for the process.
inline MachineRemoval program_machine_removal(ManagementRunner& runner) {
  return {.terminate = [&runner] { stop_machine_quietly(runner); },
          .unregister = [&runner] { return unregister_distro(runner); }};
}

// Ends the long-lived processes this program keeps inside the machine (relay, log viewer,
// keeper), so that none keeps it busy while it is removed. Nothing is held in this build until the
// workspace services bring theirs; a test installs its own.
struct HeldChildren {
  std::function<void()> kill = [] {};
};
base::Slot<HeldChildren>& held_children();
void kill_held_children();

// The complete error text of the last failed import attempt; empty after a successful import.
std::string last_import_raw();
void set_last_import_raw(std::string text);

}  // namespace td::workspace
