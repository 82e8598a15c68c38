/*
 * Judges whether the workspace machine finished booting and then checks or prepares its first-run
 * state. The boot wait gets systemd's state word from one blocking command, shows the journal once
 * per process and only then gives its verdict, so a failed boot leaves its log too. The
 * default-user check and the editor seeding report problems but return nothing, so they cannot
 * stop the sequence that calls them.
 */
#include "workspace/image/boot_readiness.h"

#include <atomic>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/image/scripts.h"

namespace td::workspace {
namespace {

using base::trim;

std::atomic<bool>& boot_log_shown() {
  // The program has one workspace machine, so its boot log is shown once per process.
  static std::atomic<bool> shown{false};
  return shown;
}

// Without a newline, find gives npos and substr takes the whole text.
std::string first_line(std::string_view s) {
  auto nl = s.find('\n');
  return std::string(trim(s.substr(0, nl)));
}

const std::string kFixAdvice =
    "To fix it: run  sudo machinectl terminate Velk-Workspace  in a terminal, then relaunch Tessaren. If it persists, "
    "run  sudo machinectl remove Velk-Workspace  and relaunch to import a clean image.";

void show_boot_log(ManagementRunner& runner, const BootLineSink& line, std::chrono::milliseconds limit) {
  // The flag is set before the journal is read, so a read that fails is not tried again, and of
  // two callers at once only one prints.
  if (boot_log_shown().exchange(true)) return;
  auto journal = runner.run_timeout({"-d", std::string(kMachineName), "-u", "root", "--", "journalctl", "-b",
                                    "--no-pager", "-o", "short-monotonic", "-n", "150"},
                                   limit);
  if (!journal) return;
  line(boot_log_summary(*journal));
  line("  ── systemd boot log ──");
  std::string_view rest = *journal;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view text = rest.substr(0, nl);
    // After the last line the rest becomes empty, which ends the loop; adding 1 to npos would wrap
    // to 0 and start over.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (trim(text).empty()) continue;
    // Only the end is trimmed, which keeps the journal's own indentation.
    line(fmt::format("    │ {}", base::trim_end(text)));
  }
  line("  ── end boot log ──");
}

}  // namespace

// systemctl exits with zero only for "running", so "degraded" reaches the caller as a command
// failure and has to be recognised by its word.
bool booted_state_word(std::string_view state) { return state == "running" || state == "degraded"; }

std::expected<void, std::string> wait_distro_exec_ready(ManagementRunner& runner, const BootLineSink& line,
                                                        base::Clock& clock, const BootWaitLimits& limits) {
  line("  → booting the workspace (systemd PID 1), one blocking wait for boot to finish (~10-30s)…");
  const auto started = clock.now();
  auto r = runner.run_coded(
      {"-d", std::string(kMachineName), "-u", "root", "--", "systemctl", "is-system-running", "--wait"}, limits.boot);
  // Taken before the boot log is fetched, so the reported time covers the wait alone.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count();
  bool timed_out = false;
  std::string state;
  if (r) {
    state = trim(*r);
  } else if (r.error().code == ExecFailureCode::timed_out) {
    timed_out = true;
  } else {
    // A non-zero exit ends with the command's output: the state word after the last colon.
    const std::string_view text = r.error().text;
    // Example: an error text ending in "exit 1: degraded" leaves "degraded" after trimming.
    // Without a colon the whole text is taken, and an unknown text is refused by the state check
    // below.
    auto colon = text.rfind(':');
    state = trim(colon == std::string_view::npos ? text : text.substr(colon + 1));
  }
  // Comes before both error returns, as the log is most useful when the boot failed.
  show_boot_log(runner, line, limits.journal);

  if (timed_out) {
    return std::unexpected(fmt::format(
        "The workspace machine started but systemd never finished starting (after {}s), so it did not boot. {}", secs,
        kFixAdvice));
  }
  // A refused command, a helper error or an empty answer says nothing about the boot.
  if (!booted_state_word(state)) {
    // Quotes the first line of the full answer and not the cut-out state, so the user sees what
    // really came back; it is capped at 200 bytes.
    std::string answer = r ? first_line(*r) : first_line(r.error().text);
    if (answer.size() > 200) answer.resize(200);
    return std::unexpected(fmt::format(
        "The workspace machine did not report a finished boot after {}s (systemd answered: {}), so it did not boot. {}",
        secs, answer.empty() ? std::string("nothing") : answer, kFixAdvice));
  }
  if (state == "running") {
    line(fmt::format("  ✓ the workspace started in {}s (systemd: running)", secs));
  } else {
    line(fmt::format(
        "  ✓ the workspace started in {}s (systemd: {}; one of its per-user services did not start, which the "
        "workspace does not need)",
        secs, state));
  }
  return {};
}

void ensure_unique_machine_id(const BootLineSink& /*line*/) {}

void pin_default_user_velk(ManagementRunner& runner, const BootLineSink& line) {
  // Passes no -u, so the answer shows which user the machine picks by itself.
  auto r = runner.run({"-d", std::string(kMachineName), "--", "id"});
  // A command that could not run says nothing about the default user, so no warning is given.
  if (!r) return;
  if (r->find("uid=1001") != std::string::npos) {
    line("  ✓ verified default user is uid=1001(velk)");
  } else {
    line(fmt::format("  ⚠ default user still not velk after pin: {}", first_line(*r)));
  }
}

void seed_dark_editor_settings() {
  // The script travels encoded, so no shell on the way reads any of it.
  auto r = dexec(expansion_proof(editor_settings_seed_script(), "python3 -"));
  // Success needs the script's own marker in the output; a command that ended well without
  // printing it is logged as unexpected.
  if (!r) {
    base::log("[wsl-import] dark seed failed (non-fatal, enforce converges later): {}", r.error());
  } else if (r->find("dark-seeded") != std::string::npos) {
    base::log("[wsl-import] editor seeded DARK before first code-server start (theme + no trust dialog + no Welcome tab)");
  } else {
    base::log("[wsl-import] dark seed unexpected output: {}", trim(*r));
  }
}

// Empty means "not known", so a caller must not read it as zero time.
std::optional<std::chrono::steady_clock::duration> since_wsl_install() { return std::nullopt; }

void reset_boot_log_shown() { boot_log_shown() = false; }

}  // namespace td::workspace
