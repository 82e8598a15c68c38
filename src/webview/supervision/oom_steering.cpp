/*
 * Steers the Linux out-of-memory killer through oom_score_adj, in two independent loops whose
 * blocking steps run on the blocking pool. The wider pass scans the process table, raises
 * expendable processes, hands those to be protected to a helper command and announces low memory.
 * The faster safeguard walks this program's own children, puts page processes in scopes of their
 * own and stops the largest when memory is almost gone. The two meet only in MemoryPressure, so a
 * stop recorded by one also delays the other's announcement.
 */
#include "webview/supervision/oom_steering.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/host_shim.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "webview/supervision/memory_pressure.h"

namespace td::webview {
namespace fs = std::filesystem;
namespace {

// Linux keeps at most 15 characters of a process name, so this and the longer names in the lists
// below must be written cut off to match.
constexpr std::string_view kOwnPage = "WebKitWebProces";
constexpr std::uint64_t kLargeMiB = 300;

// steer_adj consults this list before kKillFirst and the "-dashboard" rule, so a name found here
// is never raised by name.
constexpr std::string_view kNeverSteered[] = {"agy",        "node",        "kimi",        "codex",       "claude",
                                               "tessaren",   "Xwayland",    "MainThread",  "code-server", "velk-bridge",
                                               "velk-vscode", "gnome-shell", "velk-tessaren"};
constexpr std::string_view kKillFirst[] = {
    "cc1",     "cc1plus",  "cc1obj",   "rustc",     "ld",       "ld.lld",          "ld.gold",         "lld",
    "mold",    "cargo",    "make",     "ninja",     "ffmpeg",   "esbuild",         "tsc",             "webpack",
    "chrome",  "chromium", "chromium-browse", "chrome_crashpad", "kicad", "pcbnew", "eeschema",        "kicad-cli",
    "gerbview", "pl_editor", "pcb_calculator", "bitmap2componen", "stress-ng",
    // The maker's companion tools that may grow large while the desktop waits on them.
    "velk-recorder", "velk-snapreel"};

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return text.str();
}

std::optional<int> parse_int(std::string_view text) {
  text = base::trim(text);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed text must be a number: "800\n" gives 800, while "800x" and an empty text
  // give none.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Resident MiB from a statm file (its second token, in 4 KiB pages); 0 when unreadable.
std::uint64_t resident_mib(const fs::path& statm) {
  const auto text = read_text(statm);
  if (!text) return 0;
  std::istringstream words(*text);
  std::string size, resident;
  if (!(words >> size >> resident)) return 0;
  std::uint64_t pages = 0;
  const auto [end, error] = std::from_chars(resident.data(), resident.data() + resident.size(), pages);
  if (error != std::errc() || end != resident.data() + resident.size()) return 0;
  // 256 pages of 4 KiB make one MiB, rounded down: 76800 pages give 300, just enough for
  // kLargeMiB.
  return pages / 256;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void write_adj(const fs::path& file, int value) {
  std::ofstream out(file);
  if (out) out << value;
}

std::optional<uid_t> owner_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_uid;
}

}  // namespace

// scan() uses the value only as a threshold for listing a process; the helper is handed process
// ids and not these numbers.
std::optional<int> protect_adj(std::string_view name) {
  name = base::trim(name);
  if (name == "velk-tessaren") return -800;
  for (std::string_view protect : {"agy", "kimi", "codex", "claude", "MainThread", "WebKitNetworkPr"}) {
    if (name == protect) return -500;
  }
  return std::nullopt;
}

std::optional<int> steer_adj(std::string_view name, bool own_page_process) {
  // Comes before the name lists and equals the value OwnPageSteering::tick writes, so the two
  // loops do not undo each other's work.
  if (own_page_process) return 800;
  name = base::trim(name);
  if (std::find(std::begin(kNeverSteered), std::end(kNeverSteered), name) != std::end(kNeverSteered)) {
    return std::nullopt;
  }
  if (std::find(std::begin(kKillFirst), std::end(kKillFirst), name) != std::end(kKillFirst)) return 900;
  if (name.size() >= 10 && name.ends_with("-dashboard")) return 900;
  return std::nullopt;
}

std::optional<StatFields> parse_stat(std::string_view stat) {
  // A process name may itself hold spaces and parentheses, so it ends at the last ')'. "42 (a) b)
  // S 7" gives the name "a) b", the state S and the parent 7.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto open = stat.find('(');
  StatFields fields;
  if (open != std::string_view::npos && open < close) fields.name = std::string(base::trim(stat.substr(open + 1, close - open - 1)));
  std::istringstream rest{std::string(stat.substr(close + 1))};
  std::string state;
  if (!(rest >> state >> fields.parent)) return std::nullopt;
  return fields;
}


OomSteeringPass::OomSteeringPass(fs::path proc_root, std::string self_pid, shell::AppHandle app,
                                 MemoryPressure& memory)
    : root_(std::move(proc_root)), self_pid_(std::move(self_pid)), app_(std::move(app)), memory_(memory) {
  // "self" resolves to this process, so its owner is our user. If that cannot be read, no process
  // counts as our own and scan() raises none.
  self_uid_ = owner_of(root_ / "self");
}

// Fills `large` and appends to protect_list_, which run() must have cleared. A process can exit
// between the listing and any of the reads, so an entry that can no longer be read is skipped
// rather than ending the scan.
void OomSteeringPass::scan(LargeProcesses& large) {
  std::error_code error;
  fs::directory_iterator entries(root_, error);
  if (error) return;
  for (const auto& entry : entries) {
    const std::string pid = entry.path().filename().string();
    if (!all_digits(pid)) continue;
    ++seen_;
    const fs::path dir = root_ / pid;
    const auto owner = owner_of(dir);
    if (!owner) continue;
    const bool own = self_uid_ && *owner == *self_uid_;
    // Another user's process is considered only if its cgroup names the workspace, and then only
    // for protection: the ownership test further down keeps it from being raised.
    if (!own) {
      const auto cgroup = read_text(dir / "cgroup");
      if (!cgroup || (cgroup->find("nspawn@Velk-Workspace") == std::string::npos &&
                      cgroup->find("machine-Velk") == std::string::npos)) {
        continue;
      }
    }
    const auto stat = read_text(dir / "stat");
    if (!stat) continue;
    const auto fields = parse_stat(*stat);
    if (!fields) continue;
    const std::string& name = fields->name;
    const bool from_us = fields->parent == self_pid_;
    const bool own_page = from_us && name == kOwnPage;
    // Remembers large processes for the comparison in run(), leaving out web-view processes and
    // this program, which are not to be reported there as closed apps.
    if (own && !name.starts_with("WebKit") && !name.starts_with("tessaren") && pid != self_pid_) {
      if (const auto mib = resident_mib(dir / "statm"); mib >= kLargeMiB) large[pid] = {name, mib};
    }
    if (const auto target = protect_adj(name); target && (!name.starts_with("WebKit") || from_us)) {
      // An unreadable value counts as 0, so the process is still put forward for protection.
      const int current = read_text(dir / "oom_score_adj").and_then(parse_int).value_or(0);
      // Lowering the value generally needs a privilege that raising it does not, hence the list
      // for the helper. A process already at or below its target is left out, so once lowered it
      // is not sent again.
      if (*target < current) protect_list_.push_back(pid);
      continue;
    }
    if (!own) continue;
    const auto target = steer_adj(name, own_page);
    if (!target) continue;
    const auto current = read_text(dir / "oom_score_adj");
    if (!current) continue;
    if (parse_int(*current) != *target) write_adj(dir / "oom_score_adj", *target);
  }
}

// One failed run, a timeout included, turns the helper off for the life of this object, so a
// refusal is not repeated and logged on each pass.
void OomSteeringPass::protect_through_helper() {
  if (!helper_allowed_ || protect_list_.empty()) return;
  base::ChildLaunch launch = base::host::wsl_std_command();
  launch.argv.push_back("--oom-protect");
  launch.argv.insert(launch.argv.end(), protect_list_.begin(), protect_list_.end());
  launch.stderr_mode = base::OutputMode::discard;
  const auto result = base::run(launch, std::chrono::seconds(30));
  helper_allowed_ = result && result->success();
  if (!helper_allowed_) {
    base::log("[memory] the workspace helper could not lower oom_score_adj (sudo -n refused); ordering the rest instead");
    return;
  }
  std::size_t protected_count = 0;
  std::istringstream lines(base::utf8_lossy(result->out));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("protected")) ++protected_count;
  }
  if (protected_count > 0) {
    base::log("[memory] protected {} process(es) from the out-of-memory killer (Tessaren, its display, VS Code, the AIs)",
              protected_count);
  }
}

// The order matters: the scan fills the list that the helper is given, and the comparison of large
// processes needs the previous pass's map before it is replaced.
void OomSteeringPass::run(std::chrono::steady_clock::time_point now) {
  LargeProcesses large;
  protect_list_.clear();
  seen_ = 0;
  scan(large);
  protect_through_helper();
  const auto fraction = meminfo_fraction(root_);
  if (fraction && at_most_15_percent(*fraction)) low_since_ = now;
  // The low reading is remembered for just under 31 s, so an app that disappears shortly after
  // memory has recovered is still compared as a loss under low memory.
  const bool recently_low = low_since_ && now - *low_since_ < std::chrono::seconds(31);
  notice_closed_apps(previous_large_, large, recently_low, root_, app_);
  previous_large_ = std::move(large);
  // The claim comes last because it stores the instant: made earlier, it would record pressure
  // with plenty of memory free. It allows one announcement in 60 s, counted also from a page stop
  // marked by the other loop.
  if (fraction && *fraction < 0.1 && memory_.claim(now, std::chrono::seconds(60))) {
    base::log("[memory] {}% available: shedding load (hidden webviews unload, kill-first set steered)",
              static_cast<long long>(std::llround(*fraction * 100)));
    if (app_) {
      try {
        app_->emit("td-memory-pressure", nlohmann::json{{"available_fraction", *fraction}});
      } catch (...) {
      }
    }
  }
}

OwnPageSteering::OwnPageSteering(fs::path proc_root, MemoryPressure& memory, ScopeFn scope, StopFn stop)
    : root_(std::move(proc_root)), memory_(memory), scope_(std::move(scope)), stop_(std::move(stop)) {}

void OwnPageSteering::tick(std::chrono::steady_clock::time_point now) {
  candidates_.clear();
  std::error_code error;
  fs::directory_iterator tasks(root_ / "self" / "task", error);
  if (!error) {
    // Linux lists children under the thread that started them, so the `children` file of every
    // thread is read, not just the main one's.
    for (const auto& task : tasks) {
      const auto children = read_text(task.path() / "children");
      if (!children) continue;
      std::istringstream ids(*children);
      for (std::string pid; ids >> pid;) {
        const fs::path dir = root_ / pid;
        const auto comm = read_text(dir / "comm");
        if (!comm || base::trim(*comm) != kOwnPage) continue;
        if (read_text(dir / "oom_score_adj").and_then(parse_int) != 800) write_adj(dir / "oom_score_adj", 800);
        // insert() succeeds only the first time a process id is met, so a scope is asked for once
        // per id. The first failure ends further requests, for other pages too.
        if (scoping_allowed_ && scoped_.insert(pid).second) {
          if (auto scoped = scope_(pid)) {
            base::log("[memory] page process {} in its own scope (an out-of-memory kill there never stops Tessaren)", pid);
          } else {
            base::log("[memory] could not give page process {} its own scope ({}); not trying again this run", pid,
                      scoped.error());
            scoping_allowed_ = false;
          }
        }
        candidates_.emplace_back(pid, resident_mib(dir / "statm"));
      }
    }
  }
  const auto fraction = meminfo_fraction(root_);
  // Counts ticks in a row below 2 %. One better reading, or one that cannot be made, starts the
  // count again.
  low_streak_ = fraction && *fraction < 0.02 ? low_streak_ + 1 : 0;
  // The streak keeps growing while the 30 s since the last stop run, so a shortage that outlasts
  // them is acted on at the first tick after.
  if (low_streak_ < 5 || (last_stop_ && now - *last_stop_ < std::chrono::seconds(30)) || candidates_.empty()) return;
  auto largest = candidates_.begin();
  for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
    // With equal sizes the later candidate wins; a size that could not be read is 0.
    if (it->second >= largest->second) largest = it;
  }
  if (const auto pid = parse_int(largest->first)) stop_(*pid);
  // Besides spacing out the announcements, this makes under_pressure() true for the next 180 s,
  // during which ExtHostWatch waits instead of restarting.
  memory_.mark(now);
  base::log(
      "[memory] under 2% of memory available for {} s and nothing else acted: stopped Tessaren's own page process {} "
      "({} MB) to keep the desktop alive; it reloads when there is room",
      low_streak_, largest->first, largest->second);
  last_stop_ = now;
  low_streak_ = 0;
}

std::expected<void, std::string> OwnPageSteering::own_scope_for(const std::string& pid) {
  base::ChildLaunch launch;
  // The signature takes the unit name, the job mode, a counted list of properties and a list of
  // further units, empty here. The "2" counts PIDs, an array of one id, and CollectMode, which
  // lets systemd drop the scope even after it failed; adding a property means raising that count.
  launch.argv = {"busctl", "--user", "call", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                 "org.freedesktop.systemd1.Manager", "StartTransientUnit", "ssa(sv)a(sa(sv))",
                 "tessaren-page-" + pid + ".scope", "fail", "2", "PIDs", "au", "1", pid, "CollectMode", "s",
                 "inactive-or-failed", "0"};
  auto result = base::run(launch);
  // First the case where the command could not be run, then the one where it ran and was refused,
  // whose reason is on its error output.
  if (!result) return std::unexpected(result.error());
  if (result->exit_code != 0) return std::unexpected(std::string(base::trim(base::utf8_lossy(result->err))));
  return {};
}

void OwnPageSteering::terminate(pid_t pid) { ::kill(pid, SIGTERM); }

namespace {

// One step of a loop, with its failures logged; made outside the coroutine so that the loop
// holds only a plain function object across its awaits.
std::function<void()> logged_step(std::string name, std::function<void()> step) {
  return [name = std::move(name), step = std::move(step)] {
    // A std::exception thrown by a step, for instance by a directory listing that breaks off,
    // costs one pass and not the loop.
    try {
      step();
    } catch (const std::exception& error) {
      base::log("[memory] {} pass failed: {}", name, error.what());
    }
  };
}

// Runs the step at once and then sleeps `period` after each run, so a slow step delays the next
// one instead of overlapping it. `clock` must outlive the loop.
boost::asio::awaitable<void> every(std::string name, base::Clock& clock, std::chrono::milliseconds period,
                                   std::function<void()> step) {
  const std::function<void()> job = logged_step(name, std::move(step));
  for (;;) {
    co_await base::post_blocking(name, job);
    co_await clock.sleep_for(period);
  }
}

}  // namespace

void start_oom_steering_loops(const shell::AppHandle& app, base::Clock& clock, MemoryPressure& memory,
                              OomSteeringOptions options) {
  // Owned tasks whose /proc reads run on the blocking pool, not detached plain threads.
  auto pages = std::make_shared<OwnPageSteering>("/proc", memory);
  base::spawn_task("oom-steering-web",
                   every("oom-steering-web", clock, options.page_tick, [pages, &clock] { pages->tick(clock.now()); }));
  // Shared ownership in the closure keeps the object alive as long as its loop, whereas `clock`
  // and `memory` are held by reference and must outlive both loops.
  auto pass = std::make_shared<OomSteeringPass>("/proc", std::to_string(::getpid()), app, memory);
  base::spawn_task("oom-steering",
                   every("oom-steering", clock, options.pass_period, [pass, &clock] { pass->run(clock.now()); }));
}

}  // namespace td::webview
