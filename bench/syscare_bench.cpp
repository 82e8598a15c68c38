// System care's two figures, printed as text (run on demand):
//  - the joined check's wall time against its slowest check alone, in the same run, with stand-in
//    host tools that take a known time (the checks run at once, so the ratio stays near 1);
//  - progress lines per second through the install's reader, from a recorded apt status stream.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/clock.h"
#include "base/tasks.h"
#include "shell/recording_app_shell.h"
#include "syscare/checks.h"
#include "syscare/host_paths.h"
#include "syscare/system_care.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <class T>
T run_task(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(td::base::task_executor(), std::move(task), boost::asio::use_future).get();
}

void stand_in(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  char pattern[] = "/tmp/td-syscare-bench-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  fs::create_directories(root / "bin");
  ::setenv("HOME", root.c_str(), 1);
  td::syscare::HostPaths paths;
  for (std::string* path : {&paths.sudo, &paths.env, &paths.apt_get, &paths.dnf, &paths.pkcon, &paths.df,
                            &paths.flatpak, &paths.gsettings, &paths.needrestart, &paths.baobab, &paths.setsid}) {
    *path = (root / "bin" / fs::path(*path).filename()).string();
  }
  for (std::string* path : {&paths.reboot_marker, &paths.meminfo, &paths.machines_dir, &paths.apt_lists}) {
    *path = (root / "host" / path->substr(1)).string();
  }
  fs::create_directories(paths.apt_lists);
  std::ofstream(paths.apt_lists + "/fresh");
  stand_in(paths.needrestart, "sleep 0.3");
  stand_in(paths.apt_get, "sleep 0.5; echo 'Inst libfoo [1] (2 stable)'");
  stand_in(paths.df, "sleep 0.2; echo header; echo '/dev/sda1 100000000000 1 4900000000 96% /'");
  stand_in(paths.flatpak, "sleep 0.2");
  const td::syscare::CareHost host{.clock = td::base::system_clock(), .paths = paths};

  const auto all_start = Clock::now();
  const auto found = run_task(td::syscare::check_all(host));
  const double all = seconds_since(all_start);
  const auto slowest_start = Clock::now();
  (void)run_task(td::syscare::check_updates(host));
  const double slowest = seconds_since(slowest_start);
  std::printf("check_all: %.3f s for %zu conditions; slowest check alone (updates): %.3f s; ratio %.2f\n", all,
              found.size(), slowest, all / slowest);

  // A recorded apt install stream: status lines among dpkg's own, 200,000 lines in all.
  const fs::path stream = root / "apt-status.txt";
  {
    std::ofstream out(stream);
    for (int i = 0; i < 100'000; ++i) {
      out << "pmstatus:libpkg" << i % 500 << ':' << (i % 1000) / 10.0 << ":Installing libpkg\n";
      out << "Setting up libpkg" << i % 500 << " (1.0) ...\n";
    }
  }
  auto app = std::make_shared<td::shell::RecordingAppShell>();
  const auto read_start = Clock::now();
  const auto step = run_task(td::syscare::run_with_progress(app, "/bin/cat", {stream.string()}));
  const double read = seconds_since(read_start);
  std::printf("progress reader: 200000 lines (100000 progress lines) in %.3f s: %.0f lines/s, %.0f progress lines/s (%s)\n",
              read, 200'000 / read, 100'000 / read, step.ok ? "ok" : "failed");
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
