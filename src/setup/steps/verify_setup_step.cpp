/*
 * Runs the verification battery and turns its results into the step's outcome. If a network check
 * fails, verify_setup may heal the network once and then takes the whole battery again. Failures
 * are sorted into those that halt setup and those that follow from running on NAT, which are shown
 * as warnings and let the step pass. When a network failure does halt it, log_network_probe
 * records what the workspace sees, with heal_error_word reducing the heal's report to one word.
 */
#include "setup/steps/verify_setup_step.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/wslconfig.h"
#include "cloud/wslconfig_ledger.h"
#include "setup/cascade/step_log.h"
#include "setup/gates/editor_gates.h"
#include "setup/gates/verification_battery.h"
#include "setup/steps/scripts.h"
#include "setup/steps/setup_steps.h"
#include "workspace/network/networking_mode.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::setup {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Why the network checks failed, as far as the workspace can tell: its networking mode and what
// the proxy and the control API answer from inside it, in the step log and the application log.
void log_network_probe(const workspace::MachineExec& exec, WslStepLog& log, const VerificationLimits& timing,
                       const std::string& heal_report) {
  const base::PortConfig ports = base::PortConfig::load();
  const auto answer = exec.dexec_long(workspace::expansion_proof(network_probe_script(ports)),
                                                                  timing.network_probe_secs);
  // A probe that could not run still yields a line with the net, proxy and ctl fields, ending in
  // the first part of the error.
  const std::string probe =
      answer ? *answer
             : fmt::format("net=unknown proxy=none ctl=none (probe failed: {})", base::utf8_prefix(answer.error(), 60));
  const std::string mode = base::wslconfig_get_key("wsl2", "networkingMode").value_or("unset");
  const std::string why = heal_error_word(heal_report);
  log.log(fmt::format("  probe: {}{}", base::trim(probe), why.empty() ? std::string() : " why=" + why));
  // Empty when no heal was run or it had nothing to report.
  if (!heal_report.empty()) log.log(fmt::format("  {} said when it started: {}", "The workspace", heal_report));
  // The networking mode goes to the application log alone; the step log above leaves it out.
  base::log("[verify-setup] probe: {} wslconfig={}", base::trim(probe), base::trim(mode));
}

}  // namespace

// These names must match the battery's CheckResult names exactly. They decide three things in
// verify_setup: whether to heal, what NAT excuses and whether to probe.
bool is_network_check(std::string_view name) { return name == "workspace-synced" || name == "velk-cli-ferrin"; }

// Returns the first run of letters and digits that starts with 0x and has something after it, in
// lower case: "Failed (0x1F)." gives "0x1f". A report without such a word gives "said", and an
// empty one gives an empty string, which leaves why= out of the log.
std::string heal_error_word(std::string_view heal_report) {
  if (heal_report.empty()) return {};
  const std::string lower = base::to_lower(heal_report);
  std::size_t at = 0;
  while (at < lower.size()) {
    while (at < lower.size() && !ascii_alnum(lower[at])) ++at;
    std::size_t end = at;
    while (end < lower.size() && ascii_alnum(lower[end])) ++end;
    const std::string_view word = std::string_view(lower).substr(at, end - at);
    if (word.size() >= 3 && word.starts_with("0x")) return std::string(word);
    at = end;
  }
  return "said";
}

// In the script $1 is the proxy port and $2 the control port; with 8080 and 9090 the first line is
// "set -- 8080 9090".
std::string network_probe_script(const base::PortConfig& ports) {
  // The ports are the script's arguments.
  return fmt::format("set -- {} {}\n{}", ports.proxy, ports.control, verify_network_probe_script());
}

StepResult verify_setup(const SetupSteps& steps, const shell::AppHandle& app) {
  const VerificationBattery& battery = steps.battery();
  const VerificationLimits& timing = battery.options();
  WslStepLog log("verify-setup", app, steps.clock());
  log.log("Final end-to-end verification: re-checking every real artifact (independent of what each step reported)...");

  std::vector<CheckResult> results = battery.verify_setup_checks(app);
  std::string heal_report;
  const bool network_failed = std::any_of(results.begin(), results.end(),
                                          [](const CheckResult& r) { return !r.ok && is_network_check(r.name); });
  // Healed at most once: a second failure is the workspace's answer, not bad luck.
  if (network_failed && !cloud::wslconfig_mirrored_kept_off()) {
    log.log("  · the workspace cannot reach Tessaren: healing the network before giving up…");
    heal_report = steps.workspace().network.heal([&log](const std::string& line) { log.log(line); });
    // An editor that stays away is only logged here; the battery's second run decides.
    if (!steps.editor_gates().ensure_editor_api_live(app)) log.log("  · the editor did not come back after the network heal");
    // Replaces the earlier results entirely, so a check that passed before the heal must pass
    // again.
    results = battery.verify_setup_checks(app);
  }

  const bool nat = cloud::workspace_on_nat();
  std::vector<std::string> failed;
  std::vector<std::string> kept_off;
  for (const CheckResult& result : results) {
    // On NAT just the network checks are excused. If workspace-synced and a check of another kind
    // both fail, the first is a warning and the second still halts the step.
    if (!result.ok && nat && is_network_check(result.name)) {
      log.log(fmt::format("  {} {}: {}{}", "⚠", result.name, result.detail,
                          " (needs mirrored networking, which you chose to keep off)"));
      kept_off.push_back(result.name);
      continue;
    }
    const char* mark = result.ok ? "✓" : "✗";
    log.log(fmt::format("  {} {}: {}", mark, result.name, result.detail));
    if (!result.ok) failed.push_back(result.name);
  }

  if (!failed.empty()) {
    // `failed` holds no excused checks, so a network failure put down to NAT is never probed.
    if (std::any_of(failed.begin(), failed.end(), [](const std::string& name) { return is_network_check(name); })) {
      log_network_probe(steps.exec(), log, timing, heal_report);
    }
    log.log(
        fmt::format("  ✗ {} check(s) FAILED: {}. Setup is NOT complete, HALTING (the catch-all gate; nothing "
                    "self-reported its way past).",
                    failed.size(), joined(failed)));
    return std::unexpected(log.finish());
  }
  // Reached only with `failed` empty, so the step passes, but with a warning naming what will not
  // work.
  if (!kept_off.empty()) {
    log.log(
        fmt::format("  ⚠ setup is complete with mirrored networking off, as you chose: {} cannot work until it is "
                    "on, and your AIs cannot finish signing in (the copy/paste code sign-in may still work).",
                    joined(kept_off)));
    return log.finish();
  }
  log.log("  ✓ ALL artifacts verified, setup is genuinely complete.");
  return log.finish();
}

}  // namespace td::setup
