#include <fmt/format.h>

#include "base/child_process.h"
#include "base/host_shim.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/health/health.h"

// The two probes of the workspace machine's management plane, the unwedge repair's record and the
// wake watcher's answers.

namespace td::health {

std::expected<std::string, std::string> wsl_plane_probe(std::uint64_t limit_secs) {
  if (auto listed = base::host::linux_status_answer({"-l", "-v"}, "Velk-Workspace")) return *listed;
  base::ChildLaunch launch = base::host::std_command("wsl");
  launch.argv.insert(launch.argv.end(), {"-l", "-v"});
  auto ran = base::run(launch, std::chrono::seconds(limit_secs));
  if (!ran) return std::unexpected(fmt::format("the workspace helper failed to spawn: {}", ran.error()));
  if (ran->timed_out || ran->cancelled) {
    return std::unexpected(fmt::format("the workspace helper did not answer for {}s", limit_secs));
  }
  std::string out = base::utf8_lossy(ran->out);
  std::erase(out, '\0');
  return out;
}

// Windows' process list of stuck wsl.exe processes: this system has no "tasklist", so the count is
// 0 here unless some program of that name answers.
std::uint32_t wsl_stuck_count() {
  base::ChildLaunch launch = base::host::std_command("tasklist");
  launch.argv.insert(launch.argv.end(), {"/FI", "IMAGENAME eq wsl.exe", "/FO", "CSV", "/NH"});
  const auto ran = base::run(launch, std::chrono::seconds(6));
  if (!ran || ran->timed_out || ran->cancelled) return 0;
  const std::string out = base::utf8_lossy(ran->out);
  std::uint32_t count = 0;
  for (const std::string_view line : base::split_lines(out)) {
    if (base::to_lower(line).find("wsl.exe") != std::string::npos) ++count;
  }
  return count;
}

WslRepairRecord wsl_repair_record() { return {}; }

void clean_terminal_profiles(const std::string&) {}
void ensure_terminal_profile(const std::string&, const std::string&) {}

std::optional<nlohmann::json> wake_state() { return std::nullopt; }
bool wake_simulate(const std::string&) { return false; }
bool wake_preview() { return false; }
bool wake_preview_hide() { return false; }

}  // namespace td::health
