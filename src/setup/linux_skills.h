#pragma once

// The keeper of the coding agents' skill files in the workspace (~/.claude/skills of the work
// user): defers to the maker's Linux skill package when it is published, otherwise writes the
// application's own built-in set, once at start (when the workspace is ready) and then hourly.
// Every outcome goes to the log with "[linux-skills] ".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/slot.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::setup::skills {

// One built-in skill: its folder name and the whole text of its SKILL.md.
struct SkillDoc {
  std::string_view name;
  std::string_view text;
};
// The 62 built-in skills, in their fixed order.
std::span<const SkillDoc> builtin_skills();

inline constexpr std::string_view kLinuxPackage = "velk/tessaren-linux-bootstrap";
inline constexpr std::string_view kWindowsPackage = "velk/tessaren-windows-bootstrap";
// Where the apply script is put together in the workspace, piece by piece; its folder is the
// work user's own (0700), so nobody else can swap or read the file in between.
inline constexpr std::string_view kTransferDir = "\"$HOME/.cache/velk-tessaren\"";
inline constexpr std::string_view kTransferFile = "\"$HOME/.cache/velk-tessaren/linux-skills.b64\"";
// Base64 characters per appended piece.
inline constexpr std::size_t kPieceChars = 60'000;

// The script that writes the built-in set: removes skills only the Windows package delivered,
// rewrites each SKILL.md whose text differs, and ends with the line
// "linux skills: 62 in the set, <rewritten> rewritten, <removed> Windows-only removed".
std::string apply_script();
// The script that installs the Linux skill package when it is published; its last line starting
// "LINUX_LAYER=" says which way the pass went.
std::string_view package_layer_script();

// The workspace commands of one delivery of the apply script, in order: empty the transfer file,
// append each piece, then decode and run it.
std::vector<std::string> delivery_commands(std::string_view script);

// The keeper's waits and limits.
struct KeeperTiming {
  int probes = 60;
  std::chrono::milliseconds probe_spacing{std::chrono::seconds(30)};
  std::chrono::milliseconds pass_spacing{std::chrono::hours(1)};
  uint64_t probe_limit_secs = 20;
  uint64_t layer_limit_secs = 600;
  uint64_t piece_limit_secs = 20;
  uint64_t run_limit_secs = 90;
  // 0: passes for the life of the process; otherwise the keeper ends after this many.
  int passes = 0;
};

// The keeper's task: readiness wait, then passes, its commands run in the workspace through `exec`,
// its pauses on `clock`.
boost::asio::awaitable<void> run_keeper(KeeperTiming timing, workspace::MachineExec exec, base::Clock& clock);
// Starts the keeper on the shared run time and returns at once; the clock lives for the process.
void spawn_keeper(base::Clock& clock, KeeperTiming timing = {});

}  // namespace td::setup::skills
