#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_file.h"
#include "support/requirement.h"
#include "support/run_on_tasks.h"
#include "syscare/restart_needed.h"
#include "syscare_test_support.h"

// The restart-needed check with the real needrestart, from its ctest entry as an unprivileged
// user (real_needrestart.sh): two sleeping processes of that user map a small library that the
// test then replaces, one of them a child of this process and one not.

namespace td::syscare {
namespace {

namespace fs = std::filesystem;

// Starts /bin/sleep with the library preloaded; with `orphan`, through a parent that exits at
// once, so that the sleeper is no descendant of this process.
pid_t sleeper(const fs::path& library, bool orphan) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t first = ::fork();
  if (first == 0) {
    const pid_t second = orphan ? ::fork() : 0;
    if (second == 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      ::setenv("LD_PRELOAD", library.c_str(), 1);
      ::execl("/bin/sleep", "sleep", "60", nullptr);
      ::_exit(127);
    }
    (void)::write(fds[1], &second, sizeof second);
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t pid = first;
  if (orphan) {
    (void)::read(fds[0], &pid, sizeof pid);
    ::waitpid(first, nullptr, 0);
  }
  ::close(fds[0]);
  return pid;
}

// The entries of a report's list that name one of the given processes: other processes of the
// same account (another test's, run as that user at the same time) may show up there too.
nlohmann::json of_these(const nlohmann::json& list, std::initializer_list<pid_t> pids) {
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& entry : list) {
    for (const pid_t pid : pids) {
      if (entry.is_string() && entry.get<std::string>().ends_with("=" + std::to_string(pid))) kept.push_back(entry);
    }
  }
  return kept;
}

bool maps(pid_t pid, const fs::path& library) {
  auto text = base::read_text_file("/proc/" + std::to_string(pid) + "/maps");
  return text && text->find(library.string()) != std::string::npos;
}

TEST(RealNeedrestart, ReplacedLibrarySortsForeignAndOwnProcesses) {
  const char* dir = std::getenv("TD_NEEDRESTART_DIR");
  if (!dir) GTEST_SKIP() << "runs from its ctest entry syscare_real_needrestart";
  if (!fs::exists("/usr/sbin/needrestart")) TD_REQUIREMENT_MISSING() << "needs needrestart (scripts/setup.sh)";
  const fs::path library = fs::path(dir) / "libtdstale.so.1";
  fs::path source = "/lib/x86_64-linux-gnu/libz.so.1";
  if (!fs::exists(source)) source = "/usr/lib/x86_64-linux-gnu/libz.so.1";
  fs::copy_file(source, library, fs::copy_options::overwrite_existing);
  const pid_t foreign = sleeper(library, true);
  const pid_t own = sleeper(library, false);
  ASSERT_TRUE(test::eventually([&] { return maps(foreign, library) && maps(own, library); }));
  // A new file in the old one's place: both sleepers now run a library that is gone.
  fs::remove(library);
  fs::copy_file(source, library);

  test::StandInHost host;
  HostPaths paths = host.paths();
  paths.needrestart = "/usr/sbin/needrestart";
  host.use(paths);
  const nlohmann::json report = test::run_on_tasks(restart_needed::check(host.care()));
  ::kill(own, SIGKILL);
  ::waitpid(own, nullptr, 0);
  ::kill(foreign, SIGKILL);
  EXPECT_EQ(report["tool"], "needrestart");
  EXPECT_EQ(report["kind"], "relogin") << report;
  EXPECT_EQ(of_these(report["desktop"], {foreign, own}), nlohmann::json({"sleep=" + std::to_string(foreign)})) << report;
  EXPECT_EQ(of_these(report["tessaren"], {foreign, own}), nlohmann::json({"sleep=" + std::to_string(own)})) << report;
}

}  // namespace
}  // namespace td::syscare
