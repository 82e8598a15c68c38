#pragma once

// The host's and the workspace machine's figures read from the kernel's own files: host memory
// and CPU, the application's process tree, the machine's control group and the disk used inside
// the machine. The CPU figures are rates against the previous call of the same reader, by any
// caller. The file roots and the clock are parameters so that fixture trees stand in for the
// kernel in tests.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace td::workspace::linux_stats {

// An unsigned 64-bit decimal with an optional leading "+"; a lone sign, any other character or
// an overflow does not parse.
std::optional<uint64_t> parse_u64(std::string_view token);

struct Sources {
  std::filesystem::path proc = "/proc";
  std::filesystem::path machine_slice = "/sys/fs/cgroup/machine.slice";
  // The statistics owner hands its clock's (workspace_stats.cpp); left out, the program's clock.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return base::system_clock().now(); };
  // CPUs available to the process (0: unknown, counts as 1).
  std::function<unsigned()> cores = {};
};

struct AppTreeStats {
  double cpu_percent = 0;
  uint64_t mem_usage_mb = 0;
  uint32_t processes = 0;
  uint64_t workspace_host_mem_mb = 0;  // never measured here
};

struct WorkspaceCgroupStats {
  std::optional<double> cpu_percent;
  uint64_t mem_usage_mb = 0;
  uint64_t mem_limit_mb = 0;
  uint64_t oom_kills = 0;
};

// The CPUs this process may run on, 1 when that cannot be told.
unsigned available_cores();

// The value after `key` on the first line of meminfo starting with it; 0 when unavailable.
uint64_t meminfo_kb(std::string_view key, const Sources& sources = {});
// Host CPU busy percent since the previous call (one decimal); none on the first call.
std::optional<double> machine_cpu_percent(const Sources& sources = {});
// The application's process tree below `self`.
std::optional<AppTreeStats> app_tree(const Sources& sources = {}, pid_t self = 0);
// The machine's control group, or, where the host keeps it in a hierarchy without a memory
// controller, the machine's processes found by their control group; none when it is not running.
std::optional<WorkspaceCgroupStats> workspace(std::string_view name, uint64_t cores, const Sources& sources = {});
// The number after `key` on the first line whose first token is exactly `key` and whose second
// token parses.
std::optional<uint64_t> kv(std::string_view text, std::string_view key);
std::optional<std::filesystem::path> cgroup_dir(std::string_view name, std::string_view escaped,
                                                const Sources& sources = {});

// "du -sxm /" inside the machine through the root helper; none when it could not run.
std::optional<std::string> du_in_machine(const std::string& machine);

// The disk used inside the machine in MB, from a cache refreshed in the background at most every
// refresh period. The measure runs on the blocking pool, which may still write the cache after
// its owner has let it go, so the cache is shared with that job.
class DiskUse {
 public:
  struct Options {
    std::chrono::seconds refresh{600};
  };
  struct Boundaries {
    // The output of "du -sxm /" inside the machine (du_in_machine); none when it could not run.
    std::function<std::optional<std::string>(const std::string& machine)> run_du;
    base::Clock& clock;
  };
  explicit DiskUse(Boundaries boundaries);
  DiskUse(Boundaries boundaries, Options options);

  // 0 until the first measurement has finished.
  uint64_t workspace_mb(std::string_view name);

 private:
  struct Cache;
  Boundaries boundaries_;
  Options options_;
  std::shared_ptr<Cache> cache_;
};

// Forgets every CPU sample (tests).
void reset_samples();

}  // namespace td::workspace::linux_stats
