/*
 * Takes the workspace machine from whatever state it is in to a started code-server, either
 * tersely through setup_and_start or step by step through setup_and_start_logged, which also
 * reports to the caller's sinks, can repair a machine and verifies the result. Both ask first
 * whether the machine is registered, install it if the answer is no, and otherwise compare its
 * version stamp with the expected image. An older image is migrated only with the user's approval.
 * A query that gets no answer is never read as a missing or broken machine. Both then set up the
 * host alias, start code-server and store the session key.
 */
#include "workspace/runtime/boot_sequence.h"

#include <atomic>
#include <ctime>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/debug_form.h"
#include "base/editor_coordination.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/health/health.h"
#include "core/telemetry/telemetry.h"
#include "workspace/code_server/code_server_service.h"
#include "workspace/code_server/lean_workspace.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/environment_stamp.h"
#include "core/workspace/exec/exec_gates.h"
#include "workspace/image/fresh_import.h"
#include "workspace/image/image_download.h"
#include "workspace/image/image_source.h"
#include "workspace/network/host_alias.h"
#include "workspace/services/api_key_files.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "core/workspace/exec/runtime_exec.h"
#include "core/workspace/exec/status_probe.h"
#include "core/workspace/exec/vscode_commands.h"
#include "workspace/runtime/scripts.h"
#include "workspace/runtime/write_check.h"

namespace td::workspace {

namespace fs = std::filesystem;

namespace {

using base::trim;

// kStep labels the telemetry events sent from here. kGoldenPath is a version file read inside the
// machine, separate from the installed-version stamp. kMissing is echoed when that file cannot be
// read, so an answered "not there" differs from a command that failed. The two limits are 15 and 2
// minutes.
constexpr std::string_view kStep = "ensure-workspace";
constexpr std::string_view kGoldenPath = "/etc/velk-golden-version";
constexpr std::string_view kMissing = "__MISSING__";
constexpr uint64_t kToolchainSecs = 900;
constexpr uint64_t kUnitHealSecs = 120;

// Builds the arguments for a command run as root in the machine: as_root({"true"}) gives -d, the
// machine name, -u, root, --, true. The -- ends the runner's own options, so dashes in the command
// stay with the command.
Args as_root(std::vector<std::string> command) {
  Args args{"-d", std::string(kMachineName), "-u", "root", "--"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// For events that carry no failure, such as a phase's start or its success; failures go through
// send_fail, which adds the reason and message.
void send(telemetry::SetupEvent::Kind kind, std::string_view phase) {
  telemetry::SetupEvent e;
  e.kind = kind;
  e.step = kStep;
  e.phase = phase;
  telemetry::record_setup(e);
}

// A failed phase; a raw detail, when given, travels beside the message for the telemetry to scrub.
void send_fail(std::string_view phase, std::string_view reason, std::string message,
               std::optional<std::string> raw = std::nullopt) {
  telemetry::SetupEvent e;
  e.kind = telemetry::SetupEvent::Kind::phase_fail;
  e.step = kStep;
  e.phase = phase;
  e.failure = reason;
  e.message = std::move(message);
  if (raw) e.extra = nlohmann::json{{"detail", *raw}};
  telemetry::record_setup(e);
}

// Before a registered machine is replaced, the work user's home goes to the backup folder. An
// answered "no home" needs no backup; anything unanswered or failed keeps the machine.
enum class HomeBackup { saved, no_home, failed };

// Asks whether the home exists, prepares the backup folder, then exports the archive. Each way out
// has told the user why through line, so the caller needs only the result; it may replace the
// machine after saved or no_home, but not after failed.
HomeBackup back_up_home(ManagementRunner& runner, const BootLineSink& line, const MigrationTiming& timing) {
  auto present = runner.run(as_root({"bash", "-lc", "test -d /home/velk && echo HOME || echo NOHOME"}));
  if (!present) {
    line(fmt::format("  ✗ could not check the workspace's home folder: {}", present.error()));
    return HomeBackup::failed;
  }
  // The shell command prints one of two words whichever way the test goes, so any other text means
  // the check did not run as intended. The comparison is exact: a warning printed ahead of HOME
  // makes the answer count as failed, which keeps the machine. The view points into *present and
  // is valid only as long as that is.
  const std::string_view answer = trim(*present);
  if (answer == "NOHOME") {
    line("  → the workspace machine has no /home/velk, so there is nothing to back up");
    return HomeBackup::no_home;
  }
  if (answer != "HOME") {
    line(fmt::format("  ✗ could not check the workspace's home folder (answer: {})", base::debug_form(answer)));
    return HomeBackup::failed;
  }
  if (auto made = ensure_distro_dir_exists(backup_dir_path()); !made) {
    line(fmt::format("  ✗ home backup failed: {}", made.error()));
    return HomeBackup::failed;
  }
  // Resolves links and relative parts so that the path shown to the user is the real one; if that
  // fails, the path is used as it was given.
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(backup_dir_path(), ec);
  if (ec) dir = backup_dir_path();
  // The archive holds the user's keys and tokens.
  fs::permissions(dir, fs::perms::owner_all, ec);
  // "unstamped" marks a backup of a machine that had no version stamp, the only case that leads
  // here. The UTC time in the name keeps backups taken at different times apart.
  const fs::path archive = dir / fmt::format("{}-home-unstamped-{}.tar.gz", kMachineName, utc_stamp(base::system_clock()));
  line(fmt::format("  → backing up /home/velk to {} before the machine is replaced…", base::debug_form(archive)));
  if (auto saved = export_home_to_host(runner, archive, timing.home_secs); !saved) {
    line(fmt::format("  ✗ home backup failed: {}", saved.error()));
    return HomeBackup::failed;
  }
  line(fmt::format("  ✓ home backed up to {}", base::debug_form(archive)));
  return HomeBackup::saved;
}

// The download's two adapters onto the step's sinks.
std::expected<fs::path, std::string> download(ImageDownloader& downloader, const BootLineSink& line,
                                              const BootProgressSink& progress) {
  auto got = downloader.download([&](const std::string& text) { line(text); },
                                 [&](double pct, const std::string& text) {
                                   // The progress sink may be empty, and calling an empty
                                   // std::function throws. The line sink has no such check, here
                                   // or in the rest of the boot, so callers must always supply
                                   // one.
                                   if (progress) progress(pct, text);
                                 });
  if (!got) return std::unexpected(std::move(got.error().text));
  return std::move(*got);
}

}  // namespace

// Clears the boot flag however the guarded scope is left. setup_and_start_logged sets the flag
// itself just before it creates the guard.
BootGuard::~BootGuard() { set_distro_boot_in_progress(false); }

// An unreadable file and one holding only white space both give nullopt, so callers have a single
// "no key" case. The trimmed view points into the local text, which is why the key is copied
// before it is returned.
std::optional<std::string> read_session_key() {
  auto text = base::read_text_file(base::dirs_path_pub("tessaren-session.txt"));
  if (!text) return std::nullopt;
  std::string_view key = trim(*text);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

// Shared by both starts, so that a registration query without an answer reads the same in either.
std::string registration_unknown_error(const std::string& cause) {
  return fmt::format(
      "could not tell whether the workspace machine '{}' is registered, so nothing was installed over it: {}",
      kMachineName, cause);
}

std::string unit_heal_script() { return std::string(relay_unit_heal_script()); }

// Follows an approved migration in setup_and_start. Each of the three steps is best effort: a
// failure is logged and the next step still runs, and nothing is returned, so the start goes on
// regardless. A failed environment stamp shows in the log as 0 vars.
void post_migration_provision() {
  base::log("[machine] post-migration provisioning: env stamp + toolchain re-install + unit heal");
  auto stamped = environment_stamp().get()->refresh();
  base::log("[machine]   env stamped ({} vars)", stamped.value_or(0));

  auto toolchain = dexec_long(
      "export PATH=\"$HOME/.local/bin:/usr/local/bin:$PATH\"; $HOME/.local/bin/velk-wiki pkg install "
      "velk/tessaren-windows-bootstrap 2>&1 | tail -1",
      kToolchainSecs);
  if (!toolchain) {
    base::log("[machine]   toolchain re-install failed: {}", toolchain.error());
  } else {
    // The command already keeps just the last output line through tail -1; the cut to 140 keeps
    // even a long one short in the log.
    base::log("[machine]   toolchain re-install: {}", base::utf8_prefix(trim(*toolchain), 140));
  }

  // The script travels encoded: its here-document keeps its lines through every shell layer.
  auto healed = dexec_root_long(expansion_proof(unit_heal_script()), kUnitHealSecs);
  // Noted before the result is looked at, so a heal that reported an error is recorded as a
  // restart too.
  base::note_code_server_restart("the unit heal after a migration restarted it");
  if (!healed) {
    base::log("[machine]   unit heal failed: {}", healed.error());
  } else {
    std::string out(trim(*healed));
    // Joins the script's output into one line, so it stays a single log entry.
    for (auto& c : out) {
      if (c == '\n') c = ' ';
    }
    base::log("[machine]   unit heal: {}", out);
  }
  base::log("[machine] post-migration provisioning complete");
}

// The start without sinks. An error from the helper, the registration query, an import, a
// migration, the alias or code-server ends it at once; a failure to store the session key is only
// logged. It makes no attempt to judge or repair a machine without a stamp, which the logged start
// does.
std::expected<ContainerStatus, std::string> WslDistroRuntime::setup_and_start() const {
  // An explicit start ends the user's stop, whatever follows; cleared before any command is sent
  // so the runner does not refuse this start's own commands.
  if (user_stopped()) {
    set_user_stopped(false);
    base::log("[machine] explicit start: clearing the user-stopped latch");
  }

  // Asked before anything else, so a helper that does not respond is reported as such and not as
  // an unknown registration.
  if (auto alive = wsl_status(); !alive) {
    return std::unexpected(fmt::format("Workspace helper not ready: {}", alive.error()));
  }
  // The result has three cases: an error means no answer, false means an answered "not
  // registered", true means registered. Only the answered false may lead to an installation.
  auto registered = distro_registered();
  if (!registered) return std::unexpected(registration_unknown_error(registered.error()));
  if (!*registered) {
    if (auto imported = fresh_import(*this); !imported) return std::unexpected(imported.error());
  } else if (auto stamp = probe_installed_version(); stamp && *stamp) {
    // An unreadable or missing stamp decides nothing: the machine boots as it is.
    const std::string& installed = **stamp;
    // The expected version names the target for the migration and the messages; whether the
    // installed one will do is decided by image_is_current.
    const std::string expected = tarball_version();
    if (image_is_current(installed)) {
      // The image is current, so an update offer left from an earlier start no longer applies.
      consent_.clear_pending();
    } else if (consent_.take_approval()) {
      base::log("[machine] migration APPROVED: migrating {} -> {}", installed, expected);
      if (auto migrated = migrate_to_new_tarball(*runner_, *clock_, *downloader_, directory_, installed, expected); !migrated) {
        return std::unexpected(migrated.error());
      }
      // Reached only when the migration succeeded; a failed one has returned above without
      // clearing the offer or provisioning anything.
      consent_.clear_pending();
      post_migration_provision();
    } else {
      // Not an error: the two versions are recorded as an offer for the user, and this start goes
      // on with the installed image.
      consent_.set_pending(installed, expected);
      base::log("[machine] workspace image update available ({} -> {}): NOT migrating without user consent; booting "
                "the installed image",
                installed, expected);
    }
  }

  // From here on the new, the migrated and the kept machine take the same steps. Without the alias
  // the start ends before code-server is launched.
  if (auto alias = init_host_internal_alias(); !alias) return std::unexpected(alias.error());
  ensure_lean_workspace();
  if (auto started = start_code_server(*runner_, *waits_); !started) return std::unexpected(started.error());
  if (auto kept = ensure_api_key_persistence(*runner_, read_session_key()); !kept) {
    base::log("[machine] api-key persistence failed (non-fatal): {}", kept.error());
  }
  return get_status();
}

namespace {

// A failure of the guided boot other than code-server's reachability.
std::unexpected<BootFailure> boot_failed(std::string text) {
  // Returns a std::unexpected, which converts to the result type of the guided boot, so a step can
  // fail with a single return statement.
  return std::unexpected(BootFailure{BootFailureCode::failed, std::move(text)});
}

}  // namespace

// Runs in a fixed order: host, runtime, machine, boot wait, work user, alias, code-server, then
// verification. The machine stage has these cases: not registered, so install; stamp unreadable,
// so keep; stamp read, so keep, migrate or offer an update; answered without a stamp, so look at
// the golden version and then stamp, keep or replace. The options supply time limits and can
// substitute the host check and the verification boundaries.
std::expected<ContainerStatus, BootFailure> WslDistroRuntime::setup_and_start_logged(
    const BootLineSink& line, const BootProgressSink& progress, const LoggedBootOptions& options) const {
  const std::string machine(kMachineName);
  const std::string expected = tarball_version();

  // Host readiness.
  auto host = options.host_ready ? options.host_ready(line) : ensure_host_ready(line, options.prep);
  if (!host) return boot_failed(host.error());

  // The machine runtime answers.
  line("=== Check the workspace runtime answers ===");
  if (auto answered = run_wsl_heartbeat(line, {"--status"}, base::system_clock(), options.answer_limit); !answered) {
    return boot_failed(fmt::format("Workspace helper not ready: {}", answered.error()));
  }
  line("  ✓ workspace runtime answers");

  set_distro_boot_in_progress(true);
  // The guard clears the flag on each early return below. It sits in an optional so that it can
  // also be ended by hand once the machine has booted, well before the function returns.
  std::optional<BootGuard> boot_guard;
  boot_guard.emplace();

  auto registered = distro_registered();
  if (!registered) {
    // A query that did not answer is not a missing machine: installing over one would fail at
    // best, and the machine may be the user's.
    line(fmt::format("  ✗ could not tell whether {} is registered: {}", machine, registered.error()));
    return boot_failed(registration_unknown_error(registered.error()));
  }

  if (*registered) {
    auto stamp = probe_installed_version();
    if (!stamp) {
      // Only an answered "no stamp" may lead to a repair; a machine that is slow to answer is left
      // as it is and the boot wait below decides.
      line(fmt::format("  ⚠ could not read the installed image stamp ({}): keeping the registered {} as it is",
                       stamp.error(), "workspace machine"));
    } else if (*stamp) {
      const std::string& installed = **stamp;
      if (image_is_current(installed)) {
        consent_.clear_pending();
        line("  ✓ workspace machine already registered + up to date");
        // Run wherever the image is current or has just been put in place. The branches that leave
        // the machine as it is, after a missed answer or while consent is pending, skip it.
        ensure_unique_machine_id(line);
      } else if (consent_.take_approval()) {
        line(fmt::format("Workspace image {} != expected {}: migrating (user approved)...", installed, expected));
        if (auto migrated = migrate_to_new_tarball(*runner_, *clock_, *downloader_, directory_, installed, expected, options.migration); !migrated) {
          return boot_failed(migrated.error());
        }
        // As in the terse start, the offer is cleared only after the migration has succeeded. The
        // default user and machine id are then set up as they are after an import.
        consent_.clear_pending();
        pin_default_user_velk(*runner_, line);
        ensure_unique_machine_id(line);
        line("  ✓ migration complete");
      } else {
        // Declining or not having answered does not stop the boot: the offer is recorded and the
        // installed image is started.
        consent_.set_pending(installed, expected);
        line(fmt::format(
            "Workspace image update available ({} -> {}): waiting for user consent; booting the installed image",
            installed, expected));
        base::log("{} workspace image update available ({} -> {}): NOT migrating without user consent; booting the "
                  "installed image",
                  "[machine]", installed, expected);
      }
    } else {
      // The machine answered that it has no stamp: is it a golden image all the same?
      auto probe = runner_->run(as_root({"true"}));
      const bool exec_able = probe.has_value();
      // Expands to: test -r /etc/velk-golden-version && cat /etc/velk-golden-version || echo
      // __MISSING__. A machine without the file therefore still answers, and an error in
      // golden_read means that the command itself failed.
      auto golden_read = runner_->run(as_root({"bash", "-lc",
                                               fmt::format("test -r {0} && cat {0} || echo {1}", kGoldenPath, kMissing)}));
      // Stays empty when the read failed, the file was blank or the marker came back. The first of
      // these must not count against the machine, so golden_read is tested again before anything
      // is removed.
      std::optional<std::string> golden;
      if (golden_read) {
        std::string_view text = trim(*golden_read);
        if (!text.empty() && text != kMissing) golden = std::string(text);
      }
      // All three are needed to adopt the machine: it runs commands, it has a golden version, and
      // that version is current. It then lacks nothing but the stamp, so it is kept and no image
      // is downloaded.
      if (exec_able && golden && image_is_current(*golden)) {
        line(fmt::format(
            "  ✓ registered {} is a healthy golden {} (missing only TD's version file), stamping + keeping",
            "workspace machine", expected));
        (void)write_installed_version(expected, options.stamp);
        pin_default_user_velk(*runner_, line);
        ensure_unique_machine_id(line);
      } else if (!exec_able || !golden_read) {
        // Not answering is not being broken: a machine is never removed on a missed answer.
        line(fmt::format("  ⚠ registered {} did not answer the image check ({}): keeping it as it is",
                         "workspace machine", !exec_able ? probe.error() : golden_read.error()));
      } else {
        // Reached only when the machine ran a command and answered the version read, yet the
        // version is absent or not current. This is the one branch here that unregisters a machine
        // directly.
        line(fmt::format("  ⚠ registered {} is NOT a healthy {} (exec-able={}, golden={}): unregistering + "
                         "re-importing the golden image",
                         "workspace machine", expected, exec_able ? "true" : "false", base::debug_form(golden)));
        // The machine was there before this run: its user's files are saved before it goes.
        if (back_up_home(*runner_, line, options.migration) == HomeBackup::failed) {
          return boot_failed(fmt::format(
              "the registered workspace machine '{}' is not a healthy {} image, but its home folder could not be "
              "backed up, so it was left in place. Free some disk space or back up /home/velk, then retry.",
              machine, expected));
        }
        (void)runner_->run({"--terminate", machine});
        (void)runner_->run({"--unregister", machine});
        // Leftovers are cleared only after the machine has been unregistered, as until then the
        // folder may belong to a registered machine. The folder must exist again before the
        // download and import.
        clean_partial_import_dir(directory_, line);
        if (auto made = ensure_distro_dir_exists(directory_); !made) return boot_failed(made.error());
        auto image = download(*downloader_, line, progress);
        if (!image) {
          line(fmt::format("  ✗ download failed: {}", image.error()));
          return boot_failed(image.error());
        }
        // Checked ahead of the import, so an image with the wrong digest is never unpacked.
        if (auto digest = verify_tarball_sha256(*image, tarball_sha256()); !digest) {
          line(fmt::format("  ✗ SHA256 mismatch: {}", digest.error()));
          return boot_failed(digest.error());
        }
        if (auto imported = import_distro_with_recovery(directory_, *image, line, {.clock = base::system_clock(), .runner = *runner_}, options.import); !imported) {
          line(fmt::format("  ✗ re-import failed: {}", imported.error()));
          return boot_failed(imported.error());
        }
        // The stamp is written only after the import and this wait have succeeded, so a machine
        // that never came up is not recorded as installed.
        if (auto ready = wait_distro_exec_ready(*runner_, line, base::system_clock(), options.boot); !ready) return boot_failed(ready.error());
        if (auto stamped = write_installed_version(expected, options.stamp); !stamped) {
          return boot_failed(stamped.error());
        }
        pin_default_user_velk(*runner_, line);
        ensure_unique_machine_id(line);
        line("  ✓ installed the workspace image again");
      }
    }
  } else {
    line("The workspace is not set up on this computer yet: installing it from the workspace image.");
    // An error stops the installation before anything is downloaded. A success may carry a text,
    // which is shown to the user; an empty one means there is nothing to say.
    auto disk = install_disk_check(options.disk);
    if (!disk) {
      // The prefix is dropped from the line the user reads but stays in the returned error, where
      // a caller can still recognise it: "disk-almost-full: X" is shown as "X". An error without
      // the prefix is shown whole.
      constexpr std::string_view kPrefix = "disk-almost-full: ";
      std::string_view shown = disk.error();
      if (shown.starts_with(kPrefix)) shown.remove_prefix(kPrefix.size());
      line(fmt::format("  ✗ {}", shown));
      return boot_failed(disk.error());
    }
    if (!disk->empty()) line(*disk);
    line("  → getting the workspace image (downloaded once, then kept for reinstalls)…");
    if (auto made = ensure_distro_dir_exists(directory_); !made) return boot_failed(made.error());
    auto image = download(*downloader_, line, progress);
    if (!image) {
      line(fmt::format("  ✗ download failed: {}", image.error()));
      return boot_failed(image.error());
    }
    // The download's cache check may already have hashed the file, in which case the slow second
    // pass is skipped. Otherwise the digest is checked here, so the image has been verified on
    // either path before it is imported.
    if (take_verified_tarball()) {
      line("  ✓ integrity already verified during the cache check (SHA256 OK)");
    } else {
      line("  → checking the image's SHA256 (a few seconds)…");
      // From this point the installation reports its phases to telemetry as well as to the line
      // sink, so a failure has to be sent before the function returns.
      send(telemetry::SetupEvent::Kind::phase_start, "image_checksum");
      if (auto digest = verify_tarball_sha256(*image, tarball_sha256()); !digest) {
        send_fail("image_checksum", "sha256 mismatch", digest.error());
        line(fmt::format("  ✗ SHA256 mismatch: {}", digest.error()));
        return boot_failed(digest.error());
      }
      send(telemetry::SetupEvent::Kind::phase_ok, "image_checksum");
      line("  ✓ integrity verified (SHA256 OK)");
    }
    line(fmt::format("  → importing {} into /var/lib/machines (this can take a moment)...", machine));
    send(telemetry::SetupEvent::Kind::phase_start, "wsl_import");
    if (auto imported = import_distro_with_recovery(directory_, *image, line, {.clock = base::system_clock(), .runner = *runner_}, options.import); !imported) {
      // The raw output of the import goes to telemetry, both within the message and as the detail;
      // the user's line gets the error text alone.
      const std::string raw = last_import_raw();
      send_fail("wsl_import", "wsl --import failed", fmt::format("{} {}", raw, imported.error()), raw);
      line(fmt::format("  ✗ import failed: {}", imported.error()));
      return boot_failed(imported.error());
    }
    send(telemetry::SetupEvent::Kind::phase_ok, "wsl_import");
    // This phase covers the wait for the machine and the writing of its stamp, so a failure of
    // either is sent under first_boot.
    send(telemetry::SetupEvent::Kind::phase_start, "first_boot");
    line("  → waiting for the workspace machine to become exec-ready (systemd PID 1 boot)…");
    if (auto ready = wait_distro_exec_ready(*runner_, line, base::system_clock(), options.boot); !ready) {
      send_fail("first_boot", "distro never became exec-ready", ready.error());
      return boot_failed(ready.error());
    }
    if (auto stamped = write_installed_version(expected, options.stamp); !stamped) {
      send_fail("first_boot", "version stamp failed", stamped.error());
      return boot_failed(stamped.error());
    }
    line("  ✓ workspace machine imported");
    pin_default_user_velk(*runner_, line);
    ensure_unique_machine_id(line);
  }

  // Every path waits for the boot here; after an install this is the second wait.
  if (auto ready = wait_distro_exec_ready(*runner_, line, base::system_clock(), options.boot); !ready) return boot_failed(ready.error());
  // The machine now runs commands, so the boot flag is dropped here and not at the end; the user,
  // alias and code-server steps below run with it cleared.
  boot_guard.reset();

  log_golden_versions(*runner_, line);

  line("Ensuring velk user (uid 1001/gid 1001) + /home/velk/project...");
  // The command prints YES or NO and succeeds either way. A check that failed is handled like NO,
  // so the creation script can also meet a machine where the user already exists.
  auto user = program_machine().exec_in_distro(
      {"-u", "root", "bash", "-lc", "id -u velk >/dev/null 2>&1 && echo YES || echo NO"}, {});
  if (user && trim(*user) == "YES") {
    line("  ✓ velk user already present");
  } else {
    line("  → creating velk user (uid 1001, gid 1001, passwordless sudo)");
    auto created = program_machine().exec_in_distro({"-u", "root", "bash", "-lc", std::string(work_user_script())}, {});
    if (!created) {
      line(fmt::format("  ✗ velk user create failed: {}", created.error()));
      return boot_failed(created.error());
    }
    line(fmt::format("  ✓ velk user ready ({})", trim(*created)));
  }
  (void)program_machine().exec_in_distro(
      {"-u", "root", "bash", "-lc", "mkdir -p /home/velk/project && chown -R velk:velk /home/velk 2>/dev/null || true"}, {});
  line("  ✓ /home/velk/project ready");

  line("Writing velk-host alias (workspace → this computer)...");
  // Done before code-server is started, and a failure ends the boot, unlike a failure to store the
  // key further down.
  if (auto alias = init_host_internal_alias(); !alias) return boot_failed(alias.error());
  line("  ✓ alias ready");

  line("Starting code-server inside the workspace machine...");
  // Success means only that the start was issued. Whether code-server can be reached is left to
  // the verification below.
  if (auto started = start_code_server(*runner_, *waits_); !started) {
    line(fmt::format("  ✗ code-server start failed: {}", started.error()));
    return boot_failed(started.error());
  }
  line("  ✓ code-server start issued");

  // The boot goes on without this. A missing session key is passed along as nullopt rather than
  // being handled here.
  if (auto kept = ensure_api_key_persistence(*runner_, read_session_key()); !kept) {
    line(fmt::format("  ⚠ api-key persistence failed (non-fatal): {}", kept.error()));
  } else {
    line("  ✓ api-key persistence ensured (boot-proof)");
  }

  // Callers can supply their own boundaries for the verification; without them it works on the
  // real machine through the waits and the runner.
  const DeepVerify::Boundaries verify =
      options.verify_boundaries ? options.verify_boundaries() : workspace_verify_boundaries(*waits_, *runner_);
  if (auto verified = DeepVerify(verify, options.verify).verify_and_repair(line); !verified) {
    // The error is passed on as it is, with the code it carries. Wrapping it in boot_failed would
    // set the code to failed and hide from callers that code-server was unreachable.
    return std::unexpected(std::move(verified.error()));
  }
  // Comes after the verification and before the status is read; its error also keeps its own code.
  if (auto writable = heal_io_wedge(*runner_, *waits_, line, options.disk); !writable) return std::unexpected(std::move(writable.error()));
  // Read last, so the returned status reflects any repair made by the two steps above.
  auto status = get_status();
  if (!status) return boot_failed(std::move(status.error()));
  return std::move(*status);
}

}  // namespace td::workspace
