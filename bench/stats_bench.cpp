// The statistics probe's host readers against ps: the application tree and the host CPU per
// call, beside "ps -e -o pid,ppid,rss,times" read the same number of times (the ratio is the
// figure), and one healthy probe with the extension's port cached and stand-ins for the machine.
// A plain harness: run on demand, e.g. bench_stats 200.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/clock.h"
#include "core/workspace/exec/machine_queries.h"
#include "workspace/runtime/health_watch.h"
#include "workspace/runtime/workspace_stats.h"
#include "workspace/stats/disk_watch.h"
#include "workspace/stats/linux_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_secs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace td;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    (void)workspace::linux_stats::app_tree();
    (void)workspace::linux_stats::machine_cpu_percent();
  }
  const double readers_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
  start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    base::ChildLaunch ps{.argv = {"ps", "-e", "-o", "pid,ppid,rss,times"}};
    (void)base::run(ps);
  }
  const double ps_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
  std::printf("app_tree + machine_cpu_percent: %.3f ms/call; ps -e -o pid,ppid,rss,times: %.3f ms/call; ratio %.2f\n",
              readers_ms, ps_ms, readers_ms / ps_ms);

  // One healthy probe with the port cached: the machine and the extension are stand-ins, the
  // host readers are real.
  auto& clock = base::system_clock();
  workspace::DiskWatch disk_watch({.installer = [] { return std::optional<std::string>(); },
                                   .run_long = [](const std::string&, uint64_t) -> workspace::ExecResult {
                                     return std::unexpected(std::string("no machine"));
                                   },
                                   .clock = clock});
  workspace::HealthWatch health(
      {.plane = workspace::management_plane(workspace::program_runner()), .exec_in_distro = {}});
  workspace::WorkspaceStats stats({
      .listing = {.registered = [] { return std::expected<bool, std::string>(true); }},
      .http_liveness = [] { return workspace::HttpLiveness::alive; },
      .extension = {.port = [] { return std::optional<uint16_t>(8821); },
                    .text =
                        [](uint16_t) {
                          return std::optional<std::string>(
                              "CS=1\nTDMEMINFO\nMemTotal: 8388608 kB\nMemAvailable: 4194304 kB\nTDSTAT\n"
                              "cpu 1 2 3 4 5 6 7 8\nTDCORES\n4\n");
                        }},
      .host_disk = [] { return std::optional<workspace::DiskSpace>(); },
      .internet = [] { return workspace::InternetVerdict{true, ""}; },
      .sources = {},
      .disk_used_mb = [](std::string_view) { return uint64_t{1}; },
      .disk_watch = disk_watch,
      .health = health,
      .clock = clock,
  });
  (void)stats.answer();
  const double cpu_before = cpu_secs();
  start = Clock::now();
  for (int i = 0; i < rounds; ++i) (void)stats.answer();
  const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
  const double cpu_ms = (cpu_secs() - cpu_before) * 1000.0 / rounds;
  std::printf("healthy workspace_stats (port cached): %.3f ms wall, %.3f ms CPU per call\n", wall_ms, cpu_ms);
  return 0;
}
