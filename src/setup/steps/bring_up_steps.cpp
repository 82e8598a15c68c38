/*
 * Brings the workspace up and decides whether a failed boot deserves a second try. The step passes
 * the processor, disk and host gates in that order, then boots; only an editor that cannot be
 * reached leads to a wait for the network and another boot. The helpers turn a curl status or a
 * failure text into a yes or no that shapes the diagnosis and the escalation. One step log
 * collects the lines of the whole run, and its text becomes the result, good or bad.
 */
#include "setup/steps/bring_up_steps.h"
#include "setup/steps/setup_steps.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/host_shim.h"
#include "base/log.h"
#include "base/pause.h"
#include "base/text.h"
#include "cloud/cloud_service.h"
#include "control/loopback_preflight.h"
#include "setup/cascade/banners.h"
#include "setup/cascade/halt_screens.h"
#include "setup/cascade/setup_platform.h"
#include "setup/cascade/step_log.h"
#include "core/workspace/exec/machine_queries.h"
#include "workspace/image/image_source.h"
#include "workspace/image/workspace_import.h"
#include "workspace/network/loopback_probe.h"
#include "workspace/network/networking_mode.h"
#include "workspace/runtime/host_preparation.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/services/service_signature.h"

namespace td::setup {

// A failed check is handed back unchanged, so the caller logs its text; the closing line reaches
// the sink only on success.
std::expected<void, std::string> ensure_wsl2_or_reboot(const workspace::MachineStart& start, const BootSink& sink) {
  if (auto ready = start.host_ready(sink); !ready) return ready;
  sink("  ✓ host network shared with the workspace machine");
  return {};
}

// Only the first character counts. "404" passes because even a refusal shows that traffic got out
// and back, while "503", curl's "000" for no connection, "none" and an empty answer do not.
bool internet_answer_reachable(const std::string& answer) {
  return !answer.empty() && (answer[0] == '2' || answer[0] == '3' || answer[0] == '4');
}

namespace {

// The workspace's own way out: a status code of the cloud service's health route, or "none".
std::string internet_answer(const workspace::MachineExec& exec, const BringUpOptions& timing) {
  const std::string base = cloud::cloud_settings().api_base;
  // Without a configured address there is nothing to ask, and "none" reads as unreachable.
  if (base.empty()) return "none";
  // curl runs without a fail option, so an HTTP error such as 404 still prints its code and exits
  // with zero. The echo runs only when curl itself fails or timeout stops it.
  const std::string command =
      fmt::format("timeout {} curl -s -o /dev/null -w '%{{http_code}}' {} 2>/dev/null || echo none",
                  timing.internet_check_limit.count(), base::shell_quote(base + "/health"));
  const auto answer = exec.dexec_root(command);
  // A command that could not be run gives an empty string, which the verdict also counts as
  // unreachable.
  return answer ? std::string(base::trim(*answer)) : std::string();
}

// The text is lowercased first, so the words in the list must stay lowercase; "HCS_E_" in a
// message matches "hcs_e_".
bool mentions_wedge(const std::string& text) {
  const std::string lower = base::to_lower(text);
  for (const char* word : {"did not respond", "wedged", "timed out", "hcs_e_", "the operation timed out"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

StepResult ensure_workspace(const SetupSteps& steps, const shell::AppHandle& app) {
  const BringUpOptions& timing = steps.options().bring_up;
  const workspace::MachineStart& start = steps.workspace().machine;
  WslStepLog log("ensure-workspace", app, steps.clock());
  // Closes the log and wraps its text as a failure, so the reason must be logged before this is
  // called.
  const auto fail = [&log] { return StepResult(std::unexpected(log.finish())); };
  log.log("=== Ensure the workspace (an Ubuntu machine run by systemd-nspawn on this computer) ===");

  if (const auto arch = unsupported_cpu_arch()) {
    log.log(fmt::format("✗ This PC's processor architecture is {}. Velk Tessaren currently supports 64-bit Intel and "
                        "AMD (x64) Windows only: the Linux workspace image is x64 and Windows on ARM cannot run it. "
                        "An ARM64 build is on the roadmap.",
                        *arch));
    return fail();
  }

  // A query that fails is treated like an unregistered machine, so the disk check runs when in
  // doubt. A machine known to be registered skips it.
  if (const auto registered = steps.workspace().queries.registered(); !registered || !*registered) {
    const auto disk = steps.workspace().image.disk_room();
    if (!disk) {
      log.log("✗ " + disk.error());
      return fail();
    }
    log.log(*disk);
  }

  if (auto gate = ensure_wsl2_or_reboot(start, [&log](const std::string& line) { log.log(line); }); !gate) {
    log.log("✗ " + gate.error());
    return fail();
  }

  // The boot narrates from whichever thread it runs its parts on; one line at a time.
  std::mutex log_mutex;
  // Both sinks take the same mutex, so plain and percent lines cannot interleave. They hold
  // references to the log and the mutex, which must outlive the boot calls.
  const BootSink line = [&](const std::string& text) {
    std::lock_guard lock(log_mutex);
    log.log(text);
  };
  const BootPercentSink progress = [&](double percent, const std::string& text) {
    std::lock_guard lock(log_mutex);
    log.log_pct(text, percent);
  };
  const workspace::StepLine step_line = [&log](const std::string& text) { log.log(text); };

  workspace::kill_held_children();
  auto boot = start.boot_logged(line, progress);

  // Other boot failures skip this repair and go straight to the failure handling below.
  if (!boot && boot.error().code == workspace::BootFailureCode::code_server_unreachable) {
    log.log("");
    log.log("code-server runs inside the workspace but this computer cannot reach it: checking the workspace's "
            "network before giving up…");
    const bool gate_live =
        workspace::log_loopback_outcome(steps.loopback_preflight(), step_line) == workspace::LoopbackOutcome::proven;
    if (!gate_live) {
      log.log("  · the network is not confirmed yet: waiting for the workspace's network to come up (up to 90 s)…");
      // With the defaults, 18 probes 5 s apart give the 90 s announced above. The first proof ends
      // the wait early, and the second boot is tried even if none comes.
      for (int probe = 0; probe < timing.network_probes; ++probe) {
        if (steps.loopback_preflight()) break;
        steps.pause(timing.network_probe_pause);
      }
    }
    log.log("  ✓ starting the workspace again");
    // Replaces the first result, so everything below judges the second attempt alone.
    boot = start.boot_logged(line, progress);
    if (!boot) {
      const bool reachable = internet_answer_reachable(internet_answer(steps.exec(), timing));
      const std::string diagnosis = fmt::format("network check: workspace internet {}, network gate {}",
                                                reachable ? "reachable" : "UNREACHABLE",
                                                gate_live ? "live" : "not confirmed");
      log.log("  ✗ " + diagnosis);
      base::log("[setup] {}", diagnosis);
      // The original failure text stays in front and the error code is untouched, so the checks
      // below still see both.
      boot.error().text = fmt::format("{}\n\nThis computer could not reach the workspace even after the network "
                                      "check. {}. A firewall rule or a security tool that blocks loopback "
                                      "connections is the usual cause.",
                                      boot.error().text, diagnosis);
    }
  }

  if (!boot) {
    const std::string& failure = boot.error().text;
    // A virtualization error is kept out of the escalation even if its text also contains a wedge
    // word. Escalating does not end the step; it still fails below.
    if (mentions_wedge(failure) && !is_virtualization_error("ensure-workspace", failure)) {
      escalate_wsl_wedge_reboot(app, "ensure-wsl", step_line, failure);
    }
    log.log("  ✗ workspace setup attempt failed (will retry if attempts remain): " + failure);
    // This failure carries its own code besides the text, so a caller can tell an unreachable
    // editor from other failures without parsing the log.
    if (boot.error().code == workspace::BootFailureCode::code_server_unreachable) {
      return StepResult(std::unexpected(StepFailure(log.finish(), StepFailure::Code::editor_unreachable)));
    }
    return fail();
  }

  log.log(fmt::format("✓ Workspace verified end-to-end. {}={}, code-server reachable={}", "machine",
                      boot->container_id.value_or("?"), boot->container_running ? "true" : "false"));
  log.log("");
  log.log("Verifying the workspace's loopback networking (required for the workspace + Claude sign-in)…");
  // The proof only decides whether a note is logged. By now the boot has succeeded, so an unproven
  // loopback does not fail the step.
  const auto proof = workspace::log_loopback_outcome(steps.loopback_preflight(), step_line);
  post_clear_drama(app);
  if (proof != workspace::LoopbackOutcome::proven) {
    log.log("  loopback not probe-confirmed; continuing without a warning (sign-in is the real test).");
  }
  return log.finish();
}

}  // namespace td::setup
