/*
 * Imports the workspace image as a machine, retrying up to four times, and removes the machine
 * again on request. Each attempt runs the import command and then judges the result by running a
 * command inside the machine, not by what the import reported. Between attempts it clears
 * leftovers, but only if the machine was known to be absent beforehand, and waits until the helper
 * answers. The last failure's full text is kept behind a lock for later callers, and progress goes
 * out through the caller's line sink. Waiting goes through the caller's clock.
 */
#include "workspace/image/workspace_import.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/telemetry/telemetry.h"
#include "workspace/image/boot_readiness.h"
#include "workspace/image/image_source.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"

namespace td::workspace {
namespace {

namespace fs = std::filesystem;

std::string first_line(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

// Whole mebibytes, rounded down; a file that is absent or unreadable counts as 0, which suits the
// progress lines this feeds.
uint64_t mib_of(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size / 1'048'576;
}

// Whole seconds, rounded down; start must come from the same clock, or the difference means
// nothing.
uint64_t secs_since(const base::Clock& clock, base::TimePoint start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count());
}

using LastRaw = base::Guarded<std::string>;
LastRaw& last_raw() {
  // The program has one workspace machine, so one last raw import answer kept.
  static LastRaw raw;
  return raw;
}

// The import command, with a progress line each tick while it runs. The tick never cancels it.
CodedExecResult run_import(ManagementRunner& runner, const Args& args, const BootLineSink& line, base::Clock& clock,
                           const ImportTiming& timing) {
  const auto start = clock.now();
  // The callback holds references to start, clock and line. The ticker is declared after start and
  // so is destroyed before it when the function returns.
  base::Ticker progress(timing.progress_tick, [&] {
    line(fmt::format("    … extracting rootfs into the workspace machine, {}s elapsed…", secs_since(clock, start)));
  });
  return runner.run_coded(args, timing.import_limit);
}

// Looks for a line that equals the machine's name after trimming, so a longer name that merely
// contains it does not match. A failed query comes back as an error and not as "no", which
// import_distro_with_recovery relies on to protect an existing machine.
std::expected<bool, std::string> registered_now(ManagementRunner& runner) {
  auto answer = runner.run({"-l", "-q"});
  if (!answer) return std::unexpected(answer.error());
  std::string_view rest = *answer;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view word = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (base::trim(word) == kMachineName) return true;
  }
  return false;
}

// Returns nothing on purpose: finished or timed out, the caller goes on to its exec check, which
// decides.
void wait_platform_side(const fs::path& install_dir, const BootLineSink& line, base::Clock& clock,
                        const ImportTiming& timing) {
  line("  … WSL is still importing the workspace on its side (this PC takes longer than the call allows): waiting for "
       "it to finish instead of starting over…");
  uint64_t waited = 0;
  // Counts only the pauses, not the time the queries take, and moves in steps of 10: a limit of 25
  // gives three pauses, 30 seconds in all.
  while (waited < timing.platform_wait_secs) {
    if (!distro_listed_installing()) {
      line("  ✓ WSL finished its import");
      return;
    }
    clock.block_for(std::chrono::seconds(10));
    waited += 10;
    line(fmt::format("    … WSL still importing, {} MB written, {}s more…", mib_of(install_dir / "ext4.vhdx"), waited));
  }
  line("  ⚠ WSL was still importing after 25 more minutes");
}

// Asks before it pauses, so a helper that already answers costs no delay. Running out of time is
// not an error: the next attempt goes ahead anyway.
void wait_helper_answers(const BootLineSink& line, base::Clock& clock, const ImportTiming& timing) {
  line("  … checking the workspace helper answers, will retry import the moment it does…");
  uint64_t count = 0;
  while (true) {
    if (wsl_is_alive()) {
      if (count > 0) line(fmt::format("  ✓ workspace helper answering again after {}s", count));
      return;
    }
    // Tested after the question, so the helper is asked once more when the limit is reached before
    // the wait is given up.
    if (count >= timing.answer_wait_secs) {
      line(fmt::format("  ⚠ workspace helper still not answering after {}s, retrying import anyway", count));
      return;
    }
    clock.block_for(std::chrono::seconds(2));
    count += 2;
    // count grows by 2, so this reports after every third pause, at 6, 12 and 18 seconds.
    if (count % 6 == 0) line(fmt::format("  … workspace helper not answering yet ({}s), still checking…", count));
  }
}

}  // namespace

std::string last_import_raw() {
  std::lock_guard lk(last_raw().mutex);
  return last_raw().value;
}

// Replaces the kept text; import_distro_with_recovery passes an empty one on success so that an
// old failure is not shown afterwards.
void set_last_import_raw(std::string text) {
  std::lock_guard lk(last_raw().mutex);
  last_raw().value = std::move(text);
}

base::Slot<HeldChildren>& held_children() {
  // One install point for the whole process: entry/ installs the real held children here.
  static base::Slot<HeldChildren> slot(base::unavailable, HeldChildren{});
  return slot;
}
TD_LIST_SLOT(workspace, held_children);

void kill_held_children() { held_children().get()->kill(); }

// The text is lowered before the search, so every word in this list has to be written in lower
// case or it can never match.
bool wsl_virtualization_unavailable(std::string_view text) {
  const std::string t = base::to_lower(text);
  for (std::string_view word : {"hcs_e_hyperv_not_installed", "virtualisation is not enabled",
                                "virtualization is not enabled", "virtual machine platform", "enablevirtualization",
                                "hcs_e_service_not_available"}) {
    if (t.find(word) != std::string::npos) return true;
  }
  return false;
}

// A true answer is only a hint. The import loop also asks whether the machine is listed as
// installing before it waits, since a timed-out call alone does not show that work continues.
bool import_still_running_on_wsl_side(const ExecFailure& failure) {
  // A helper that ran past the limit, or the WSL's own words for an import it still runs.
  const std::string_view text = failure.text;
  return failure.code == ExecFailureCode::timed_out || text.find("E_ILLEGAL_STATE_CHANGE") != std::string_view::npos ||
         base::to_lower(text).find("already in progress") != std::string::npos;
}

// Holds for attempts 1 to 3 within the first 300 seconds after the WSL install: 299 seconds
// passes, 300 does not. An unknown install time counts as not settling. Attempt 4 is excluded
// because no further try would follow the pause.
bool virt_error_may_be_settling(uint32_t attempt, std::optional<base::Duration> since_install) {
  return since_install && std::chrono::duration_cast<std::chrono::seconds>(*since_install).count() < 300 &&
         attempt < 4;
}

std::string virtualization_help_message() {
  return "WSL2 can't start because hardware virtualization is not available on this machine. Enable it, then "
         "relaunch TD: (1) in the PC's BIOS/UEFI firmware turn ON virtualization (Intel VT-x / AMD-V / SVM); (2) "
         "enable the 'Virtual Machine Platform' Windows feature (`wsl.exe --install --no-distribution`, then reboot). "
         "If this Windows is itself running inside a virtual machine, the HOST must expose nested virtualization to "
         "it (Hyper-V: `Set-VMProcessor -VMName <vm> -ExposeVirtualizationExtensions $true` while the VM is off). See "
         "https://aka.ms/enablevirtualization.";
}

// Deletes the whole folder with everything in it, then creates it empty for the next import. Call
// it only when the machine is known not to have existed before, because an existing machine's disk
// may lie there.
void clean_partial_import_dir(const fs::path& install_dir, const BootLineSink& line) {
  std::error_code ec;
  // A relative folder would be cleared wherever the program happens to run.
  if (!install_dir.is_absolute()) {
    line(fmt::format("  ⚠ not clearing the import directory '{}': not an absolute path", install_dir.string()));
    return;
  }
  if (fs::exists(install_dir, ec)) {
    fs::remove_all(install_dir, ec);
    if (!ec) line("  … cleared a partial import directory left by the previous attempt");
  }
  (void)ensure_distro_dir_exists(install_dir);
}

// Returns success as soon as a command runs inside the machine. Errors are a relative path, a
// virtualization failure that is not expected to pass (text starting
// "wsl-virtualization-unavailable: "), or the fourth failed attempt with its last error. Blocks
// through all waits.
std::expected<void, std::string> import_distro_with_recovery(const fs::path& install_dir, const fs::path& tarball,
                                                             const BootLineSink& line,
                                                             const ImportBoundaries& boundaries,
                                                             const ImportTiming& timing) {
  base::Clock& clock = boundaries.clock;
  ManagementRunner& runner = boundaries.runner;
  const std::string machine(kMachineName);
  // Both paths are checked before the first command, so a refusal leaves everything as it was.
  for (const auto& [what, path] : {std::pair{"install folder", &install_dir}, std::pair{"image", &tarball}}) {
    if (!path->is_absolute()) {
      return std::unexpected(
          fmt::format("workspace import refused: the {} '{}' is not an absolute path", what, path->string()));
    }
  }
  // A machine that was there before this call (or may have been: the query failed) is the
  // user's; the retries never remove it. Asked afresh: a remembered yes may predate a removal.
  auto registered_before = registered_now(runner);
  // An unanswered query counts as an existing machine. The order matters too: the value is read
  // only when there is one.
  const bool foreign_machine = !registered_before || *registered_before;
  if (foreign_machine) {
    base::log("[wsl-import] '{}' {} before the import: it will not be cleared between attempts", machine,
              registered_before ? "was already registered" : "could not be checked");
  }

  std::string last_error;
  // The loop has no end condition; it is left by the returns for success, for unavailable
  // virtualization and for the fourth failure.
  for (uint32_t attempt = 1;; ++attempt) {
    if (attempt > 1 && !foreign_machine) clean_partial_import_dir(install_dir, line);
    const auto start = clock.now();
    auto imported = run_import(runner, {"--import", machine, install_dir.string(), tarball.string(), "--version", "2"}, line,
                               clock, timing);
    line(fmt::format("  ✓ imported the {} image ({} MB SHA-verified tarball) ({}s)", tarball_version(), mib_of(tarball),
                     secs_since(clock, start)));
    // The installing query is made only after a failure that hints at it. Starting over while WSL
    // still writes the machine would work against an import that may yet succeed.
    if (!imported && import_still_running_on_wsl_side(imported.error()) && distro_listed_installing()) {
      wait_platform_side(install_dir, line, clock, timing);
    }

    // This decides the attempt in both directions: a reported success without a machine that runs
    // commands is a failure, and a reported error with one is a success.
    auto check = runner.run_timeout({"-d", machine, "--exec", "/bin/true"}, timing.exec_check_limit);
    if (check) {
      if (!imported) {
        line("  ✓ import reported an error but the workspace machine is exec-able, treating as success (spurious "
             "import error).");
      }
      set_last_import_raw({});
      return {};
    }
    last_error = imported ? std::string("import reported success but the workspace machine is not exec-able")
                          : imported.error().text;
    line(fmt::format("  ⚠ import attempt {}/4 failed: {}", attempt, first_line(last_error)));
    // Keeps the whole text, while the progress line above shows only its first line.
    set_last_import_raw(last_error);

    // Comes before the attempt count, so a virtualization failure on the fourth attempt still
    // returns its own error with the help text instead of the general one.
    if (wsl_virtualization_unavailable(last_error)) {
      // A caller can supply its own source for the time since the install; without one the
      // program's own measure is used.
      auto since = boundaries.since_install ? boundaries.since_install() : since_wsl_install();
      if (virt_error_may_be_settling(attempt, since)) {
        telemetry::SetupEvent event;
        event.kind = telemetry::SetupEvent::Kind::phase_fail;
        event.step = "ensure-workspace";
        event.phase = "wsl_import";
        event.failure = "wsl_import_settle";
        event.message = "virtualization error right after the WSL install";
        event.extra = nlohmann::json{{"detail", last_error}};
        telemetry::record_setup(event);
        line("  ⚠ WSL was installed moments ago and may still be starting, so this does not prove virtualization is "
             "off. Waiting 20s, then trying again...");
        // After the pause the code runs on through the usual clearing and waiting, so this try
        // counts as one of the four.
        clock.block_for(timing.settle_pause);
      } else {
        line("  ✗ hardware virtualization is UNAVAILABLE, WSL2's utility VM cannot start. This is a machine/VM "
             "configuration issue, not a transient import glitch; NOT retrying (all attempts would fail identically).");
        line(fmt::format("  → {}", virtualization_help_message()));
        return std::unexpected(fmt::format("wsl-virtualization-unavailable: {}", virtualization_help_message()));
      }
    }

    // Stops before the clean-up below, so after the last failure whatever that attempt left stays
    // where it is.
    if (attempt >= 4) return std::unexpected(fmt::format("workspace import failed after 4 attempts: {}", last_error));

    if (foreign_machine) {
      line(fmt::format("  ⚠ not clearing '{}': it was there before this import, so it is left as it is", machine));
    } else {
      line("  → clearing any half-built 'Velk-Workspace' machine before retrying (machinectl remove; no-op if none)…");
      // A failed import can leave the name registered, and the next import needs it free. The
      // result only chooses the message; the retry follows either way.
      auto cleared = runner.run({"--unregister", machine});
      if (cleared) {
        line("  ✓ cleared a stale workspace entry (or there was none), the next import has a clean name");
      } else {
        std::string first = first_line(cleared.error());
        // Having no such machine is the normal case here, so these two answers are not reported as
        // a problem.
        if (first.find("WSL_E_DISTRO_NOT_FOUND") == std::string::npos &&
            base::to_lower(first).find("no distribution") == std::string::npos) {
          line(fmt::format("  ⚠ stale-entry clear reported: {}", first));
        }
      }
      clean_partial_import_dir(install_dir, line);
    }
    // Reached with 3 only between the third and the fourth attempt, so the stop happens at most
    // once per call.
    if (attempt == 3) {
      line("  ⚠ import still failing, stopping Velk-Workspace before the last attempt (nothing else is touched)…");
      (void)runner.run({"--terminate", machine});
    }
    wait_helper_answers(line, clock, timing);
  }
}

// A machine that is not registered is a success with a note, so repeating the call does no harm.
// When the query fails nothing is stopped or removed.
std::expected<std::string, std::string> unregister_distro(ManagementRunner& runner) {
  const std::string machine(kMachineName);
  auto registered = distro_registered();
  if (!registered) {
    return std::unexpected(
        fmt::format("could not tell whether '{}' is registered, so it was left alone: {}", machine, registered.error()));
  }
  if (!*registered) return fmt::format("'{}' not registered (nothing to do)", machine);
  // The held children are ended first, then the machine is stopped, then removed. The stop's
  // result is ignored because only the removal decides the outcome.
  kill_held_children();
  (void)runner.run({"--terminate", machine});
  auto removed = runner.run({"--unregister", machine});
  if (!removed) return std::unexpected(removed.error());
  return fmt::format("'{}' unregistered", machine);
}

// For callers that go on whether or not the machine stopped: the outcome is dropped.
void stop_machine_quietly(const ManagementRunner& runner) { (void)runner.terminate_machine(); }
void forget_machine_registration() { clear_lxss_cache(); }
// False also when there was no cached image to delete, so it does not by itself mean a failure.
bool delete_cached_image_file() { return delete_cached_tarball(); }

}  // namespace td::workspace
