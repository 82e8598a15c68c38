/*
 * Decides whether the workspace can still write files and, when it cannot, restarts its machine to
 * clear that. The check has three answers, and heal_io_wedge treats each differently: yes ends it
 * at once, no answer is asked again within a time window and then let pass, and no leads to the
 * repair. The repair looks at the host disk first, then stops the machine, waits until it accepts
 * commands, starts code-server, runs the deep verification and checks writing once more. A step
 * that fails ends the repair with its error.
 */
#include "workspace/runtime/write_check.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/guarded.h"
#include "base/log.h"
#include "base/text.h"
#include "workspace/code_server/code_server_service.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/image/boot_readiness.h"
#include "workspace/runtime/deep_verify.h"
#include "workspace/stats/host_disk.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/services/scripts.h"
#include "core/workspace/exec/service_timing.h"
#include "workspace/network/networking_mode.h"

namespace td::workspace {
namespace {

// Free megabytes on the host disk below which a restart is refused. The comparison is a strict
// less-than, so exactly 2048 still counts as room.
constexpr uint64_t kRoomMb = 2048;

// The text is lowercased before the search, so a sign added here must be written in lower case or
// it will not match.
bool disk_failure_text(std::string_view raw) {
  const std::string text = base::to_lower(raw);
  for (std::string_view sign : {"input/output", "read-only file system", "getpwnam", "no space left"}) {
    if (text.find(sign) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// One good probe is enough, even after a failed first one. A disk sign from either attempt is
// remembered: a read-only error followed by an unrelated error gives false, while two unrelated
// errors give no answer.
std::optional<bool> workspace_can_write(const ServiceWaits& timing) {
  bool disk_failure = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) timing.pause(timing.options().write_retry_pause);
    auto r = dexec_root(expansion_proof(scripts::write_probe()));
    // The command itself went through here, so output that lacks either mark is taken as a sign of
    // the disk: "ok" without "pw" counts the same as empty output.
    if (r) {
      if (r->find("ok") != std::string::npos && r->find("pw") != std::string::npos) return true;
      disk_failure = true;
    } else if (disk_failure_text(r.error())) {
      disk_failure = true;
    }
  }
  if (disk_failure) return false;
  return std::nullopt;
}

bool full_wsl_restart_if_alone(const ManagementRunner& runner, const ServiceWaits& waits, const StepLine& line) {
  std::vector<std::string> others = other_running_distros();
  // Handed over before the branch and also when empty, so a restart that goes ahead does not leave
  // the names of an earlier refusal standing.
  set_restart_deferred_for(others);
  if (!others.empty()) {
    const std::string names = fmt::format("{}", fmt::join(others, ", "));
    line(fmt::format("  · NOT restarting the workspace: other machines are listed as running ({}).", names));
    base::log("[machine] workspace restart skipped: other machines listed as running ({})", names);
    return false;
  }
  const std::string shown = shown_wsl_cmd("--shutdown");
  line(fmt::format("  $ {}", shown));
  base::log("[cmd] $ {}", shown);
  // The argument added below names no machine, so the stop is not limited to the workspace; that
  // is why a single other running machine is enough to refuse above.
  base::ChildLaunch launch = runner.command();
  launch.argv.push_back("--shutdown");
  // Its outcome is not looked at: a machine that did not come back shows in the boot wait.
  (void)base::run(launch, waits.options().shutdown_limit);
  return true;
}

namespace {

// A repair of the wedge that failed on its own account.
std::unexpected<BootFailure> wedge_failed(std::string text) {
  return std::unexpected(BootFailure{BootFailureCode::failed, std::move(text)});
}

}  // namespace

// Success means that the caller may carry on, not that writing was proven: it is also returned
// when the check gave no answer for the whole window.
std::expected<void, BootFailure> heal_io_wedge(ManagementRunner& runner, const ServiceWaits& timing, const StepLine& line,
                                               const HostDisk& host_disk) {
  std::optional<bool> can_write = workspace_can_write(timing);
  // The window opens after the first check has returned, so the time of that check does not use it
  // up. The limit is tested before each pause, so the last check may end after the window.
  const auto first_answer = timing.now();
  while (!can_write && timing.now() - first_answer < timing.options().busy_window) {
    timing.pause(timing.options().busy_pause);
    can_write = workspace_can_write(timing);
  }
  if (!can_write) {
    base::log("[machine] write check got no answer for 90 s (workspace busy); not treating it as a disk wedge");
    line("  · the workspace is busy and did not answer the write check; carrying on (this is not a disk problem)");
    return {};
  }
  if (*can_write) return {};

  // A disk that cannot be measured counts as having room.
  auto disk = host_disk.free_total();
  if (disk) {
    // Whole megabytes, rounded down: 2047.9 MB free becomes 2047 and is refused, 2048.5 becomes
    // 2048 and passes.
    const uint64_t mb = disk->free / (1024 * 1024);
    if (mb < kRoomMb) {
      base::log("[machine] workspace cannot write files and {} has only {} MB free: not restarting the workspace "
                "machine (it would not help)",
                disk->mount, mb);
      line(fmt::format("  ✗ the workspace cannot write files: the disk holding {} is almost full ({} MB free). Free "
                       "up some space, then restart the workspace.",
                       disk->mount, mb));
      return wedge_failed(fmt::format("The disk holding {} is almost full ({} MB free), so the workspace cannot "
                                         "save files. Free up some space, then restart the workspace.",
                                         disk->mount, mb));
    }
    base::log("[machine] workspace cannot write files ({} has {} MB free): restarting the workspace machine once",
              disk->mount, mb);
  } else {
    base::log("[machine] workspace cannot write files (the free space could not be measured): restarting the "
              "workspace machine once");
  }
  line("  ⚠ the workspace cannot write files although the disk has room: restarting the workspace machine once to "
       "clear it");

  // A refusal has stopped nothing, so the machine is still in the state that cannot write and the
  // caller must get an error.
  if (!full_wsl_restart_if_alone(runner, timing, line)) {
    return wedge_failed(std::string("The workspace cannot write files and the workspace machine could not be "
                                       "restarted. Restart this computer to clear it."));
  }
  // The order matters: code-server is started inside the machine, so the machine has to accept
  // commands first, and the verification comes after both.
  if (auto ready = wait_distro_exec_ready(runner, line, base::system_clock()); !ready) return wedge_failed(ready.error());
  if (auto started = start_code_server(runner, timing); !started) return wedge_failed(started.error());
  if (auto verified = DeepVerify(workspace_verify_boundaries(timing, runner)).verify_and_repair(line); !verified) {
    return std::unexpected(std::move(verified.error()));
  }

  // Just a clear yes counts as cured; no answer is a failure here, unlike in the first check.
  // There is no way back to the restart, so one call restarts at most once.
  if (workspace_can_write(timing) == std::optional<bool>(true)) {
    base::log("[machine] restarting the workspace machine cleared it: the workspace writes files again");
    line("  ✓ restarting the workspace machine cleared it: the workspace writes files again");
    return {};
  }
  base::log("[machine] still cannot write files after restarting the workspace machine");
  return wedge_failed(std::string(
      "The workspace still cannot write files after restarting the workspace machine. Restart this computer to clear "
      "it."));
}

}  // namespace td::workspace
