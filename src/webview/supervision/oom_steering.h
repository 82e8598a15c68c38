#pragma once

// Steers the kernel's out-of-memory killer: our own process, its network process, the AI agents'
// tools and the desktop shell are made harder to kill, while our page processes, compilers,
// linkers, browsers and other heavy tools are offered first. Two loops: a pass over the process
// table every 10 s, and a look at our own page processes every second (which also puts each into
// a systemd scope of its own and, when memory stays nearly exhausted, stops the largest).
//
// Both read <proc root> so that tests can hand them a tree of their own; the passes are blocking
// and run on the blocking pool, their loops are timers on the run time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "shell/app_shell.h"
#include "webview/supervision/closed_app_notices.h"
#include "webview/supervision/memory_pressure.h"

namespace td::webview {

// The value to lower a process to, by its exact command name.
std::optional<int> protect_adj(std::string_view name);
// The value to raise a process to, from its command name and whether it is one of our own page
// processes.
std::optional<int> steer_adj(std::string_view name, bool own_page_process);

// The command name (between the first "(" and the last ")") and the parent id text of a stat
// line; none without a ")" or a parent field.
struct StatFields {
  std::string name;
  std::string parent;
};
std::optional<StatFields> parse_stat(std::string_view stat);

// How often the two loops look.
struct OomSteeringOptions {
  std::chrono::milliseconds pass_period{10'000};
  std::chrono::milliseconds page_tick{1'000};
};

// The periodic pass and the state it keeps from one pass to the next.
class OomSteeringPass {
 public:
  // `self_pid`: the application's process id as text; its owner is read from <proc_root>/self.
  // `memory` (which outlives the pass) records the pressure events the pass raises.
  OomSteeringPass(std::filesystem::path proc_root, std::string self_pid, shell::AppHandle app, MemoryPressure& memory);

  // One pass at `now` (a monotonic instant, of the clock the loop waits on).
  void run(base::TimePoint now);

  // What the last pass found, for tests and the benchmark.
  const std::vector<std::string>& protect_list() const { return protect_list_; }
  const LargeProcesses& large_processes() const { return previous_large_; }
  bool helper_allowed() const { return helper_allowed_; }
  std::size_t processes_seen() const { return seen_; }

 private:
  void scan(LargeProcesses& large);
  void protect_through_helper();

  std::filesystem::path root_;
  std::string self_pid_;
  std::optional<uid_t> self_uid_;
  shell::AppHandle app_;
  MemoryPressure& memory_;
  bool helper_allowed_ = true;
  std::optional<std::chrono::steady_clock::time_point> low_since_;
  LargeProcesses previous_large_;
  std::vector<std::string> protect_list_;
  std::size_t seen_ = 0;
};

// The fast look at our own page processes.
class OwnPageSteering {
 public:
  // How a page process is put into its own scope, and how one is stopped (tests replace both).
  using ScopeFn = std::function<std::expected<void, std::string>(const std::string& pid)>;
  using StopFn = std::function<void(pid_t pid)>;

  // A page process it stops is a pressure event of `memory`, which outlives the steering.
  OwnPageSteering(std::filesystem::path proc_root, MemoryPressure& memory, ScopeFn scope = own_scope_for,
                  StopFn stop = terminate);

  // One tick at `now` (a monotonic instant, of the clock the loop waits on).
  void tick(base::TimePoint now);

  // The page processes of the last tick: (id text, resident MiB).
  const std::vector<std::pair<std::string, std::uint64_t>>& candidates() const { return candidates_; }
  unsigned low_streak() const { return low_streak_; }

  // `busctl --user call … StartTransientUnit` for a scope "tessaren-page-<pid>.scope".
  static std::expected<void, std::string> own_scope_for(const std::string& pid);
  static void terminate(pid_t pid);

 private:
  std::filesystem::path root_;
  MemoryPressure& memory_;
  ScopeFn scope_;
  StopFn stop_;
  std::set<std::string> scoped_;
  bool scoping_allowed_ = true;
  std::optional<std::chrono::steady_clock::time_point> last_stop_;
  unsigned low_streak_ = 0;
  std::vector<std::pair<std::string, std::uint64_t>> candidates_;
};

// Starts both loops on this process's /proc, waiting between their passes on `clock`; returns at
// once. The clock and `memory` outlive the loops (they run for the rest of the process).
void start_oom_steering_loops(const shell::AppHandle& app, base::Clock& clock, MemoryPressure& memory,
                              OomSteeringOptions options = {});

}  // namespace td::webview
