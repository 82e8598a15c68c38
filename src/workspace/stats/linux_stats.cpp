/*
 * Reads the processor, memory and disk figures of this computer, of the program's own process tree
 * and of the workspace machine from proc, the control groups and du. Processor shares come from
 * counters that only grow, so each reader keeps its last sample in a process-wide guarded store
 * and reports the growth since then; a first call has no share to give. The machine's figures come
 * from its control group, or from a sum over its processes when memory.current cannot be read.
 * Disk use is cached and refreshed by a background job, so asking for it does not wait for du.
 */
#include "workspace/stats/linux_stats.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/child_process.h"
#include "base/guarded.h"
#include "base/host_shim.h"
#include "base/tasks.h"
#include "base/text.h"

namespace td::workspace::linux_stats {
namespace {

using Clock = std::chrono::steady_clock;

// An empty file gives an empty string, not none; callers treat the two differently.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// At least 1, because the result multiplies a time span that is later divided by.
unsigned cores_of(const Sources& sources) {
  const unsigned n = sources.cores ? sources.cores() : available_cores();
  return n == 0 ? 1 : n;
}

struct CpuSample {
  uint64_t total = 0;
  uint64_t idle = 0;
};
using MachineCpu = base::Guarded<std::optional<CpuSample>>;
// All callers share the one sample, so each answer covers the time since anyone last asked, not
// since the same caller did.
MachineCpu& machine_cpu() {
  // This computer's CPU is one per process, so one last sample to compare with.
  static MachineCpu store;
  return store;
}

struct TickSample {
  uint64_t ticks = 0;
  Clock::time_point at;
};
using AppCpu = base::Guarded<std::optional<TickSample>>;
AppCpu& app_cpu() {
  // This process's own CPU ticks have one last sample to compare with.
  static AppCpu store;
  return store;
}

using CgCpu = base::Guarded<std::optional<TickSample>>;  // ticks hold usage_usec here
// Kept apart from process_cpu because the units differ: microseconds here, ticks of 1/100 second
// there. A shared sample would produce a false jump whenever the source changed.
CgCpu& cg_cpu() {
  // The program has one workspace machine, so one last control-group CPU sample to compare with.
  static CgCpu store;
  return store;
}

// The machine's processes' own CPU ticks, when its control group cannot be read.
CgCpu& process_cpu() {
  // The program has one workspace machine, so one last sample of its processes' CPU to compare with.
  static CgCpu store;
  return store;
}

}  // namespace

// No time limit is given and du walks the whole file system, so this belongs on a background
// thread. The exit status is ignored, as du can print a total and still report folders it could
// not read.
std::optional<std::string> du_in_machine(const std::string& machine) {
  base::ChildLaunch launch = base::host::wsl_std_command();
  for (const char* arg : {"-d", machine.c_str(), "-u", "root", "--", "du", "-sxm", "/"}) launch.argv.emplace_back(arg);
  launch.stderr_mode = base::OutputMode::discard;
  auto result = base::run(launch, std::nullopt);
  if (!result) return std::nullopt;
  return result->out;
}

namespace {

// The numbers of /proc/<pid>/stat after the command's closing parenthesis: field(0) is the
// state (the file's third field); a missing or unparsable field reads 0. None when the file
// cannot be read.
struct ProcStat {
  // Index i holds the file's field i + 3: 1 is the parent, 11 and 12 the process's own user and
  // system ticks, 13 and 14 those of its reaped children, 21 the resident pages.
  std::vector<uint64_t> values;
  uint64_t field(std::size_t i) const { return i < values.size() ? values[i] : 0; }
};
std::optional<ProcStat> read_proc_stat(const std::filesystem::path& dir);

// The process's proportional set size in kB, when its smaps_rollup can be read.
std::optional<uint64_t> pss_kb(const std::filesystem::path& dir);

}  // namespace

// Takes digits with at most one leading "+"; blanks, signs and overflow give none.
std::optional<uint64_t> parse_u64(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap. After 1844674407370955161 a digit 5
    // still fits, as it makes the largest 64-bit number, while a 6 is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

std::optional<ProcStat> read_proc_stat(const std::filesystem::path& dir) {
  const auto stat = read_file(dir / "stat");
  if (!stat) return std::nullopt;
  // The command name may contain spaces and ")", so counting fields is only reliable after the
  // last parenthesis.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcStat out;
  // substr throws when its start lies beyond the end, which a text cut off right after the
  // parenthesis would cause.
  if (close + 2 <= stat->size()) {
    for (auto token : base::split_ascii_whitespace(std::string_view(*stat).substr(close + 2))) {
      // The state letter and negative numbers become 0 instead of being dropped; otherwise the
      // later fields would move to wrong indexes.
      out.values.push_back(parse_u64(token).value_or(0));
    }
  }
  return out;
}

// Calls visit(pid, folder) for each process folder under `proc`; false when it cannot be listed.
template <class Visit>
bool for_each_process(const std::filesystem::path& proc, Visit&& visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(proc, ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A walk that breaks off midway still counts as listed, with the processes visited so far.
    if (ec) break;
    const auto name = it->path().filename().string();
    const auto pid = parse_u64(name);
    // parse_u64 accepts a leading "+", which no process folder has, so such names are turned away
    // here.
    if (!pid || name.front() == '+' || *pid > std::numeric_limits<uint32_t>::max()) continue;
    visit(static_cast<uint32_t>(*pid), it->path());
  }
  return true;
}

std::optional<uint64_t> pss_kb(const std::filesystem::path& dir) {
  const auto rollup = read_file(dir / "smaps_rollup");
  if (!rollup) return std::nullopt;
  for (auto line : base::split_lines(*rollup)) {
    // The colon keeps lines such as "Pss_Anon:" from matching.
    if (!line.starts_with("Pss:")) continue;
    const auto t = base::split_ascii_whitespace(line);
    return t.size() >= 2 ? parse_u64(t[1]) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Counts the processors this process may be scheduled on, which can be fewer than the computer
// has; 1 when the call fails.
unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return 1;
}

// The key is a prefix and must include its colon, as in "MemTotal:", because the number is taken
// from what follows it. An unreadable file, a missing key and a bad number all read as 0.
uint64_t meminfo_kb(std::string_view key, const Sources& sources) {
  const auto text = read_file(sources.proc / "meminfo");
  if (!text) return 0;
  for (auto line : base::split_lines(*text)) {
    if (!line.starts_with(key)) continue;
    const auto rest = base::split_ascii_whitespace(line.substr(key.size()));
    if (rest.empty()) return 0;
    return parse_u64(rest.front()).value_or(0);
  }
  return 0;
}

std::optional<uint64_t> kv(std::string_view text, std::string_view key) {
  for (auto line : base::split_lines(text)) {
    const auto t = base::split_ascii_whitespace(line);
    // The whole first word must match, so "file" does not pick up "file_mapped". A matching line
    // with an unreadable value is passed over and the search goes on.
    if (t.size() < 2 || t[0] != key) continue;
    if (auto value = parse_u64(t[1])) return value;
  }
  return std::nullopt;
}

std::optional<double> machine_cpu_percent(const Sources& sources) {
  const auto text = read_file(sources.proc / "stat");
  if (!text) return std::nullopt;
  const auto all = base::split_lines(*text);
  // The blank after "cpu" selects the line for all processors together; "cpu0" and its like do not
  // match.
  if (all.empty() || !all.front().starts_with("cpu ")) return std::nullopt;
  std::vector<uint64_t> values;
  for (auto t : base::split_ascii_whitespace(all.front().substr(4))) {
    if (auto v = parse_u64(t)) values.push_back(*v);
  }
  CpuSample now;
  for (auto v : values) now.total += v;
  // Waiting for input or output, the fifth value, counts as idle time along with the fourth.
  if (values.size() >= 5) {
    now.idle = values[3] + values[4];
  } else if (values.size() == 4) {
    now.idle = values[3];
  }
  auto& store = machine_cpu();
  std::lock_guard lock(store.mutex);
  std::optional<double> result;
  // None on the first call and when the total has not grown. If the total grew by 400 and idle by
  // 300, 100 were busy: 100 * 1000 / 400 = 250, which gives 25.0 percent.
  if (store.value && now.total > store.value->total) {
    const uint64_t interval = now.total - store.value->total;
    // The kernel's waiting time can step backwards, so a shrinking idle count is taken as 0
    // instead of wrapping.
    const uint64_t idle = now.idle > store.value->idle ? now.idle - store.value->idle : 0;
    const uint64_t busy = interval > idle ? interval - idle : 0;
    result = std::round(static_cast<double>(busy) * 1000.0 / static_cast<double>(interval)) / 10.0;
  }
  store.value = now;
  return result;
}

std::optional<AppTreeStats> app_tree(const Sources& sources, pid_t self) {
  const uint32_t own = static_cast<uint32_t>(self > 0 ? self : getpid());
  struct Proc {
    uint32_t pid, ppid;
    uint64_t ticks, pages;
  };
  std::vector<Proc> procs;
  const bool listed = for_each_process(sources.proc, [&](uint32_t pid, const std::filesystem::path& dir) {
    const auto stat = read_proc_stat(dir);
    if (!stat) return;
    procs.push_back({pid, static_cast<uint32_t>(stat->field(1)), stat->field(11) + stat->field(12), stat->field(21)});
  });
  if (!listed) return std::nullopt;
  std::vector<uint32_t> tree{own};
  // The list grows while it is walked, so children of children are found in turn. An index is
  // needed because push_back may move the elements, and the search before adding keeps a process
  // from entering twice, which also ends any loop of parents.
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& p : procs) {
      if (p.ppid != tree[i]) continue;
      if (std::find(tree.begin(), tree.end(), p.pid) == tree.end()) tree.push_back(p.pid);
    }
  }
  uint64_t ticks = 0, pages = 0;
  for (const auto& p : procs) {
    if (std::find(tree.begin(), tree.end(), p.pid) == tree.end()) continue;
    ticks += p.ticks;
    const auto pss = pss_kb(sources.proc / std::to_string(p.pid));
    // The proportional size shares out memory that several processes map, so the sum does not
    // count it repeatedly. Its kB become pages of 4 kB; without it the resident pages stand in,
    // with shared memory counted in full.
    pages += pss ? *pss / 4 : p.pages;
  }
  AppTreeStats stats;
  stats.mem_usage_mb = pages * 4096 / 1048576;
  stats.processes = static_cast<uint32_t>(tree.size());
  const unsigned cores = cores_of(sources);
  const auto now = sources.now();
  auto& store = app_cpu();
  std::lock_guard lock(store.mutex);
  if (store.value) {
    // Time is multiplied by cores, so 100 percent means every core busy. With 150 ticks in 3
    // seconds on 4 cores, 1.5 * 1000 / 12 = 125, which gives 12.5 percent.
    const double span = std::chrono::duration<double>(now - store.value->at).count() * cores;
    if (span > 0) {
      // When a process of the tree ends, its ticks leave the sum, which can then shrink; that
      // counts as no growth.
      const uint64_t growth = ticks > store.value->ticks ? ticks - store.value->ticks : 0;
      stats.cpu_percent =
          std::min(std::round(static_cast<double>(growth) / 100.0 * 1000.0 / span) / 10.0, 100.0);
    }
  }
  store.value = TickSample{ticks, now};
  return stats;
}

namespace {

// The names the machine's control group goes by under machine.slice, as the machine manager or
// our own layer gives it.
std::array<std::string, 4> unit_names(std::string_view name, std::string_view escaped) {
  // systemd writes a dash inside a unit name as "\x2d", so a machine "a-b" may appear as
  // "machine-a\x2db.scope" or with its plain name.
  return {std::string("systemd-nspawn@").append(name).append(".service"),
          std::string("systemd-nspawn@").append(escaped).append(".service"),
          std::string("machine-").append(escaped).append(".scope"), std::string("machine-").append(name).append(".scope")};
}

// Whether a /proc/<pid>/cgroup text places the process in one of those groups, in any hierarchy.
bool in_machine_group(std::string_view cgroup, const std::array<std::string, 4>& units) {
  for (const auto& unit : units) {
    const std::string marker = "/machine.slice/" + unit;
    for (std::size_t at = cgroup.find(marker); at != std::string_view::npos; at = cgroup.find(marker, at + 1)) {
      // The unit must end where the path component ends, or a longer name that merely starts the
      // same would match.
      const std::size_t end = at + marker.size();
      if (end == cgroup.size() || cgroup[end] == '/' || cgroup[end] == '\n') return true;
    }
  }
  return false;
}

// The machine's figures from its processes: a host whose machine.slice lives in a version 1 or
// hybrid hierarchy has no memory.current for it (the unified tree there holds no memory
// controller), and the extension's own figures describe the whole computer, not the machine.
// The CPU counts what each process used and what its reaped children used, so work of commands
// that came and went inside the machine is counted once, in the machine's init when not before.
std::optional<WorkspaceCgroupStats> workspace_from_processes(const std::array<std::string, 4>& units, uint64_t cores,
                                                             const Sources& sources) {
  uint64_t ticks = 0, kb = 0;
  bool found = false;
  for_each_process(sources.proc, [&](uint32_t, const std::filesystem::path& dir) {
    const auto cgroup = read_file(dir / "cgroup");
    if (!cgroup || !in_machine_group(*cgroup, units)) return;
    const auto stat = read_proc_stat(dir);
    // A process that ended between the two reads is left out altogether, so found stays false
    // unless at least one gave figures.
    if (!stat) return;
    found = true;
    ticks += stat->field(11) + stat->field(12) + stat->field(13) + stat->field(14);
    const auto pss = pss_kb(dir);
    kb += pss ? *pss : stat->field(21) * 4;
  });
  // Returns before the store is touched, so the older sample stays and the next success averages
  // over the whole gap.
  if (!found) return std::nullopt;
  WorkspaceCgroupStats stats;
  stats.mem_usage_mb = kb / 1024;
  // No group limit is read on this path, so the computer's whole memory stands as the limit.
  stats.mem_limit_mb = meminfo_kb("MemTotal:", sources) / 1024;
  auto& store = process_cpu();
  std::lock_guard lock(store.mutex);
  const auto now = sources.now();
  if (store.value) {
    const double span = std::chrono::duration<double>(now - store.value->at).count() *
                        static_cast<double>(std::max<uint64_t>(cores, 1));
    if (span > 0) {
      const uint64_t growth = ticks > store.value->ticks ? ticks - store.value->ticks : 0;
      // A tick is 1/100 second, so 200 ticks in 2 seconds on 4 cores are 2 / 8, or 25 percent.
      // Unlike in app_tree, the result is not rounded.
      stats.cpu_percent = std::min(static_cast<double>(growth) / 100.0 * 100.0 / span, 100.0);
    }
  }
  store.value = TickSample{ticks, now};
  return stats;
}

}  // namespace

// Folders are collected first and then compared with the four names. If two of them match, the
// order of the folder listing decides, not the order of the names.
std::optional<std::filesystem::path> cgroup_dir(std::string_view name, std::string_view escaped,
                                                const Sources& sources) {
  const auto wanted = unit_names(name, escaped);
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  std::filesystem::directory_iterator it(sources.machine_slice, ec);
  if (ec) return std::nullopt;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) dirs.push_back(it->path());
  }
  for (const auto& dir : dirs) {
    for (const auto& candidate : wanted) {
      if (dir.filename() == candidate) return dir;
    }
  }
  return std::nullopt;
}

std::optional<WorkspaceCgroupStats> workspace(std::string_view name, uint64_t cores, const Sources& sources) {
  std::string escaped;
  for (char c : name) {
    if (c == '-') {
      escaped += "\\x2d";
    } else {
      escaped += c;
    }
  }
  const auto dir = cgroup_dir(name, escaped, sources);
  const auto current_text = dir ? read_file(*dir / "memory.current") : std::nullopt;
  // Only a memory.current that cannot be read leads to the sum over processes; one that is read
  // but holds no number ends in none below.
  if (!current_text) return workspace_from_processes(unit_names(name, escaped), cores, sources);
  const auto current = parse_u64(base::trim(*current_text));
  if (!current) return std::nullopt;
  const std::string stat = read_file(*dir / "memory.stat").value_or("");
  uint64_t cache = 0;
  // All file cache is subtracted when its size is known, otherwise just the inactive part.
  if (auto file = kv(stat, "file")) {
    cache = *file;
  } else if (auto inactive = kv(stat, "inactive_file")) {
    cache = *inactive;
  }
  uint64_t used = *current > cache ? *current - cache : 0;
  // Shared memory is counted within the file cache but cannot be dropped like it, so it is added
  // back, by no more than was subtracted. With 1000 MB current, 600 of cache and 100 shared, 500
  // are used.
  if (auto shmem = kv(stat, "shmem")) {
    const uint64_t back = std::min(cache, *shmem);
    used = used > std::numeric_limits<uint64_t>::max() - back ? std::numeric_limits<uint64_t>::max() : used + back;
  }
  WorkspaceCgroupStats stats;
  stats.mem_usage_mb = used / 1048576;
  const auto max_text = read_file(*dir / "memory.max");
  const auto max = max_text ? parse_u64(base::trim(*max_text)) : std::nullopt;
  // An unlimited group holds the word "max", which does not parse, so the computer's memory is the
  // limit. A limit below 1 MB is treated likewise, as it would come out as 0.
  stats.mem_limit_mb = max && *max > 1048575 ? *max / 1048576 : meminfo_kb("MemTotal:", sources) / 1024;
  stats.oom_kills = kv(read_file(*dir / "memory.events").value_or(""), "oom_kill").value_or(0);
  const auto cpu_text = read_file(*dir / "cpu.stat");
  const auto usage = cpu_text ? kv(*cpu_text, "usage_usec") : std::nullopt;
  if (usage) {
    auto& store = cg_cpu();
    std::lock_guard lock(store.mutex);
    const auto now = sources.now();
    if (store.value) {
      const auto elapsed = now - store.value->at;
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole).count();
      const double micros = static_cast<double>(whole.count()) * 1e6 + static_cast<double>(nanos / 1000);
      const double span = static_cast<double>(std::max<uint64_t>(cores, 1)) * micros;
      // Both sides are in microseconds: 3000000 used during 2 seconds on 4 cores is 3000000 * 100
      // / 8000000 = 37.5 percent.
      if (span > 0) {
        const uint64_t growth = *usage > store.value->ticks ? *usage - store.value->ticks : 0;
        stats.cpu_percent = std::min(static_cast<double>(growth) * 100.0 / span, 100.0);
      }
    }
    store.value = TickSample{*usage, now};
  }
  return stats;
}

// Shared with the du job, which can finish after the DiskUse is gone. finished marks the end of
// the last attempt, successful or not.
struct DiskUse::Cache {
  std::mutex mutex;
  uint64_t mb = 0;
  std::optional<base::TimePoint> finished;
  bool running = false;
};

DiskUse::DiskUse(Boundaries boundaries) : DiskUse(std::move(boundaries), Options{}) {}

DiskUse::DiskUse(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(options), cache_(std::make_shared<Cache>()) {}

// Answers at once with the last known size, which is 0 until a first du succeeds. The cache is not
// keyed by name, so one DiskUse should be asked about one machine only.
uint64_t DiskUse::workspace_mb(std::string_view name) {
  auto& clock = boundaries_.clock;
  std::lock_guard lock(cache_->mutex);
  if (cache_->finished && clock.now() - *cache_->finished < options_.refresh) return cache_->mb;
  if (!cache_->running) {
    // Set under the lock before the job starts, so calls made while du runs do not start a second
    // one.
    cache_->running = true;
    // The name is copied because the view may not outlive this call. The clock is held by
    // reference and must outlive the job.
    base::spawn_blocking("workspace-disk-du", [cache = cache_, run_du = boundaries_.run_du, &clock,
                                               machine = std::string(name)] {
      const auto out = run_du(machine);
      std::optional<uint64_t> mb;
      if (out) {
        std::string_view text = *out;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        // The size is the first word of the last line: "18432 /" gives 18432, whatever was printed
        // above it.
        const auto nl = text.rfind('\n');
        const auto last = nl == std::string_view::npos ? text : text.substr(nl + 1);
        const auto t = base::split_ascii_whitespace(last);
        if (!t.empty()) mb = parse_u64(t.front());
      }
      // Locked only after du has ended, so readers are not held up meanwhile. A failure keeps the
      // old size but still sets finished, which puts off the next attempt by a full refresh
      // period.
      std::lock_guard inner(cache->mutex);
      if (mb) cache->mb = *mb;
      cache->finished = clock.now();
      cache->running = false;
    });
  }
  return cache_->mb;
}

// Afterwards the next reading of each share is a first one again, without a value to compare. The
// DiskUse caches are not touched.
void reset_samples() {
  {
    std::lock_guard lock(machine_cpu().mutex);
    machine_cpu().value.reset();
  }
  {
    std::lock_guard lock(app_cpu().mutex);
    app_cpu().value.reset();
  }
  for (CgCpu* store : {&cg_cpu(), &process_cpu()}) {
    std::lock_guard lock(store->mutex);
    store->value.reset();
  }
}

}  // namespace td::workspace::linux_stats
