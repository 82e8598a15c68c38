/*
 * Compares two listings of large processes and tells the user about those that ended while memory
 * was low. notice_closed_apps filters the missing ones, asks the journal about each, and sends a
 * toast whose wording depends on whether a kill was confirmed.
 */
#include "webview/supervision/closed_app_notices.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/log.h"
#include "base/utf8.h"

namespace td::webview {
namespace {

// Repeated -t options widen the match, so lines of all three senders come back. A failed run gives
// an empty text, which confirms nothing and leads to the more careful wording.
std::string read_journal() {
  base::ChildLaunch launch;
  launch.argv = {"journalctl", "-q",      "--no-pager", "-o",           "cat",    "--since", "-90s",
                 "-t",         "earlyoom", "-t",         "systemd-oomd", "-t",     "kernel"};
  launch.stderr_mode = base::OutputMode::discard;
  // A journal that never answers must not stall the steering pass for good.
  auto result = base::run(launch, std::chrono::seconds(30));
  if (!result) return {};
  return base::utf8_lossy(result->out);
}

}  // namespace

// Compares the start of the name, so a longer name such as "pcbnew-x" also gives "KiCad".
std::string display_name(std::string_view command) {
  for (std::string_view kicad : {"kicad", "pcbnew", "eeschema"}) {
    if (command.starts_with(kicad)) return "KiCad";
  }
  return std::string(command);
}

// The process and the kill word must stand on the same line: "Killed process 812 (demo)" confirms
// pid 812, while the two on separate lines do not. The search is case-sensitive, hence both
// spellings of "killed".
bool journal_confirms_kill(std::string_view journal, std::string_view pid, std::string_view command) {
  std::size_t start = 0;
  while (start < journal.size()) {
    std::size_t end = journal.find('\n', start);
    if (end == std::string_view::npos) end = journal.size();
    std::string_view line = journal.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // An empty command name would be found in every line and confirm a kill that never happened.
    const bool names = line.find(pid) != std::string_view::npos || (!command.empty() && line.find(command) != std::string_view::npos);
    if (names) {
      for (std::string_view word : {"SIGTERM", "SIGKILL", "Killed", "killed"}) {
        if (line.find(word) != std::string_view::npos) return true;
      }
    }
    start = end + 1;
  }
  return false;
}

std::string closed_app_message(std::string_view command, std::uint64_t mib, bool confirmed) {
  const std::string name = display_name(command);
  if (confirmed) {
    return fmt::format(
        "Memory ran low, so the system closed {} ({} MB) to keep this computer responsive. Close a few AI threads or "
        "other apps, then open {} again.",
        name, mib, name);
  }
  return fmt::format(
      "{} ({} MB) closed while memory was very low; the system probably stopped it to keep this computer responsive. "
      "Close a few AI threads or other apps, then open {} again.",
      name, mib, name);
}

void notice_closed_apps(const LargeProcesses& previous, const LargeProcesses& current, bool recently_low,
                        const std::filesystem::path& proc_root, const shell::AppHandle& app) {
  for (const auto& [pid, entry] : previous) {
    const auto& [command, mib] = entry;
    if (current.contains(pid)) continue;
    std::error_code error;
    // A process can leave the listing by shrinking below its size limit, so one that still has its
    // folder has not closed.
    if (std::filesystem::exists(proc_root / pid, error)) continue;
    if (!recently_low) continue;
    // Reading the journal starts a program and may block for its whole time limit, so it comes
    // after the cheap tests.
    const bool confirmed = journal_confirms_kill(read_journal(), pid, command);
    base::log("[memory] {} (pid {}, {} MB) ended while memory was low (journal confirms a kill: {}): telling the person",
              command, pid, mib, confirmed);
    // Without an app the event is still logged. A toast that throws is dropped, so the remaining
    // processes are still handled.
    if (!app) continue;
    try {
      app->emit("td-toast", nlohmann::json{{"message", closed_app_message(command, mib, confirmed)},
                                           {"type", "warning"},
                                           {"duration", 15000}});
    } catch (...) {
    }
  }
}

}  // namespace td::webview
