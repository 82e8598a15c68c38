// CPU time of one out-of-memory steering pass over this machine's process table and of one look
// at our own page processes, beside `ps -e -o pid,ppid,comm,rss` reading the same table.
// Usage: bench_oom_steering [rounds]
//
// The pass raises the user's own kill-first processes (compilers, linkers) to 900. Run it as a
// user with no such processes of their own, for instance:
//   setpriv --reuid 65534 --regid 65534 --clear-groups build-rel/bench/bench_oom_steering
// The helper is never asked (TESSAREN_WSL_HELPER points at /bin/false, which refuses once).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/clock.h"
#include "webview/supervision/oom_steering.h"

namespace {

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void run_ps() {
  const pid_t child = ::fork();
  if (child == 0) {
    std::freopen("/dev/null", "w", stdout);
    ::execlp("ps", "ps", "-e", "-o", "pid,ppid,comm,rss", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  ::setenv("TESSAREN_WSL_HELPER", "/bin/false", 1);
  ::setenv("TD_LOG_PATH", "/dev/null", 1);
  td::webview::MemoryPressure memory;
  td::webview::OomSteeringPass pass("/proc", std::to_string(::getpid()), nullptr, memory);
  pass.run(td::base::system_clock().now());  // the helper's one refusal happens here, outside the measurement

  double start = cpu_seconds(RUSAGE_SELF);
  for (int i = 0; i < rounds; ++i) pass.run(td::base::system_clock().now());
  const double per_pass = (cpu_seconds(RUSAGE_SELF) - start) / rounds;

  td::webview::OwnPageSteering pages(
      "/proc", memory, [](const std::string&) -> std::expected<void, std::string> { return {}; }, [](pid_t) {});
  start = cpu_seconds(RUSAGE_SELF);
  for (int i = 0; i < rounds; ++i) pages.tick(td::base::system_clock().now());
  const double per_tick = (cpu_seconds(RUSAGE_SELF) - start) / rounds;

  start = cpu_seconds(RUSAGE_CHILDREN);
  for (int i = 0; i < rounds; ++i) run_ps();
  const double per_ps = (cpu_seconds(RUSAGE_CHILDREN) - start) / rounds;

  fmt::print("processes in /proc: {}\n", pass.processes_seen());
  fmt::print("periodic pass (every 10 s): {:.3f} ms CPU\n", per_pass * 1e3);
  fmt::print("own page look (every 1 s):  {:.3f} ms CPU\n", per_tick * 1e3);
  fmt::print("ps -e -o pid,ppid,comm,rss: {:.3f} ms CPU\n", per_ps * 1e3);
  return 0;
}
