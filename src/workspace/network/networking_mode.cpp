/*
 * Reports one fixed networking mode, gathers what the machine's helper says about it, turns a
 * loopback verdict into step lines, and carries out the approved shutdown. The state kept here is
 * one mutex-guarded list of names: set_restart_deferred_for replaces it, and the approved restart
 * copies it for its log line, runs the shutdown, then empties it.
 */
#include "workspace/network/networking_mode.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/child_process.h"
#include "base/editor_coordination.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/loopback_preflight.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/command_order.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/output_decoding.h"
#include "core/workspace/exec/service_timing.h"

namespace td::workspace {
namespace {

using Deferred = base::Guarded<std::vector<std::string>>;

Deferred& deferred() {
  // The program has one workspace machine, so one list of networking changes deferred.
  static Deferred d;
  return d;
}

constexpr std::string_view kMirrored = "mirrored";

void record_mode(const std::string& mode) {
  base::set_live_wsl_net_mode(mode);
}

// Looks for substrings of the lowercased line, so "Falling back to NAT" counts through "falling
// back", while a bare "nat" does not.
bool tells_about_mode(std::string_view line) {
  const std::string lower = base::to_lower(line);
  for (std::string_view sign : {"mirror", "falling back", "0x", "error"}) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string live_networking_mode() {
  std::string mode(kMirrored);
  record_mode(mode);
  return mode;
}

bool ipv6_blocks_mirrored() { return false; }

std::string mirrored_fallback_reason(const ManagementRunner& runner, const ServiceWaits& timing) {
  const auto turn = wait_command_turn();
  base::ChildLaunch launch = runner.command();
  launch.argv.insert(launch.argv.end(),
                     {"-d", std::string(kMachineName), "-e", "wslinfo", "--networking-mode"});
  auto ran = base::run(launch, timing.options().net_mode_query_limit);
  // These three outcomes give up; a query that ran to its end has its text searched whatever its
  // exit code.
  if (!ran || ran->timed_out || ran->cancelled) return {};

  // Error output goes first, so its lines are the ones that survive when the joined text is cut at
  // the end.
  std::string text = decode_wsl_stdout(ran->err) + "\n" + decode_wsl_stdout(ran->out);
  // A NUL between letters would keep the search for a word such as "mirror" from matching.
  std::erase(text, '\0');
  std::vector<std::string> kept;
  size_t start = 0;
  // With <= a last line without a line break is still handled: for "a\nb" start goes 0, 2, then 4,
  // which is past the size of 3.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = base::trim(std::string_view(text).substr(start, end - start));
    if (tells_about_mode(line)) kept.emplace_back(line);
    start = end + 1;
  }
  const std::string joined = fmt::format("{}", fmt::join(kept, " | "));
  // With no matching line the log shows the start of the whole answer, though the caller still
  // gets an empty string.
  base::log("[net] WSL at start: {}", kept.empty() ? std::string(base::utf8_prefix(base::trim(text), 200)) : joined);
  return std::string(base::utf8_prefix(joined, 300));
}

std::string heal_workspace_to_host(const StepLine&) {
  const std::string mode = live_networking_mode();
  if (!mode.empty()) record_mode(mode);
  base::set_ipv6_blocks_mirrored(ipv6_blocks_mirrored());
  return {};
}

LoopbackOutcome ensure_mirrored_networking_active(const StepLine& line) {
  return log_loopback_outcome(control::claude_auth_loopback_preflight(), line);
}

LoopbackOutcome log_loopback_outcome(const control::LoopbackPreflightResult& preflight, const StepLine& line) {
  if (preflight) {
    line("  ✓ loopback PROVEN: this computer reached a listener bound inside the workspace (the only test that "
         "counts)");
    return LoopbackOutcome::proven;
  }
  const nlohmann::json& detail = preflight.error();
  // Stays as it is when the verdict is no object, or its cause is absent or not a string.
  std::string cause = "unknown";
  if (detail.is_object()) {
    if (auto it = detail.find("cause"); it != detail.end() && it->is_string()) cause = it->get<std::string>();
  }
  line(fmt::format("  ✗ loopback probe FAILED (cause: {})", cause));
  line("  · the workspace shares this computer's network, so there is no network setting to change; continuing (the "
       "sign-in check reports the same diagnosis when it matters)");
  return LoopbackOutcome::unproven;
}

std::vector<std::string> restart_deferred_for() {
  // The returned copy is made before the lock is released, so the caller can read it without the
  // mutex.
  std::lock_guard lk(deferred().mutex);
  return deferred().value;
}

void set_restart_deferred_for(std::vector<std::string> others) {
  std::lock_guard lk(deferred().mutex);
  deferred().value = std::move(others);
}

void clear_restart_deferred_for() {
  std::lock_guard lk(deferred().mutex);
  deferred().value.clear();
}

void full_wsl_restart_user_approved(const ManagementRunner& runner, const ServiceWaits& waits) {
  const std::vector<std::string> names = restart_deferred_for();
  base::log("[cmd] $ {} (the user approved stopping: {})", shown_wsl_cmd("--shutdown"),
            fmt::format("{}", fmt::join(names, ", ")));
  base::ChildLaunch launch = runner.command();
  launch.argv.emplace_back("--shutdown");
  (void)base::run(launch, waits.options().shutdown_limit);
  // Runs whatever the shutdown's result was; the log line above has already used the names.
  clear_restart_deferred_for();
}

void clear_stale_pending_wsl_marker() {}


}  // namespace td::workspace
