// The root helper deletes only its own entries in its machines pool. Every case runs against a
// scratch pool in a temporary folder (TESSAREN_SCRATCH_POOL), never against a host path: a path
// the helper refuses is checked to be refused with its message and to leave everything in place.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helper_runner.h"
#include "support/requirement.h"

namespace fs = std::filesystem;
using namespace td::helper::testing;
using namespace std::chrono_literals;

namespace {

std::string refusal(const std::string& path, const std::string& why) {
  return "tessaren-workspace: refusing to remove '" + path + "': " + why + "\n";
}

template <class Fn>
bool eventually(Fn fn, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!fn()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A process the test starts and ends; its kernel name shows once it runs.
td::base::Child spawn(std::vector<std::string> argv) {
  td::base::ChildLaunch launch;
  launch.argv = std::move(argv);
  launch.stdout_mode = td::base::OutputMode::discard;
  launch.stderr_mode = td::base::OutputMode::discard;
  auto child = td::base::Child::spawn(launch);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
  return std::move(*child);
}

std::string start_time(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) return field;
  }
  return {};
}

// A scratch machines pool: the machine's tree with a file in it, a folder beside the pool that
// must never be touched, and the helper's run-time state inside the pool.
class ScratchPool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!is_root()) TD_REQUIREMENT_MISSING() << "the root helper only runs as root; run the tests as root";
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(::mkdir(pool().c_str(), 0700), 0);
    write_file(pool() + "/.tessaren-scratch-pool", "");
    fs::create_directories(tree() + "/etc");
    fs::create_directories(tree() + "/mnt/host/home");
    write_file(tree() + "/etc/hostname", "machine\n");
    fs::create_directories(outside());
    write_file(outside() + "/precious", "keep me\n");
  }

  std::string pool() const { return dir_ / "pool"; }
  std::string tree() const { return pool() + "/Velk-Workspace"; }
  std::string outside() const { return dir_ / "outside"; }
  std::string run_dir() const { return pool() + "/.host/run"; }

  RunOptions in_pool() const { return {.env = {{"TESSAREN_SCRATCH_POOL", pool()}}}; }

  void expect_untouched() const {
    EXPECT_EQ(read_file(tree() + "/etc/hostname"), "machine\n");
    EXPECT_EQ(read_file(outside() + "/precious"), "keep me\n");
    EXPECT_TRUE(fs::exists(pool() + "/.tessaren-scratch-pool"));
  }

  // Records `pid` as the machine's leader, as the helper's machine layer does.
  void record_leader(pid_t pid) const {
    fs::create_directories(run_dir() + "/nspawn");
    write_file(run_dir() + "/nspawn/Velk-Workspace.leader", fmt::format("{} {}\n", pid, start_time(pid)));
  }

  TempDir dir_;
};

}  // namespace

TEST_F(ScratchPool, PathsOutsideThePoolAreRefusedWithTheirReason) {
  fs::create_symlink(outside(), pool() + "/.Velk-Workspace.importing");
  fs::create_symlink("/etc", pool() + "/Velk-Workspace.raw");
  struct Case {
    std::string path;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"", "tessaren-workspace: refusing to remove an empty path\n"},
      {"Velk-Workspace", refusal("Velk-Workspace", "not an absolute path")},
      {"./pool/Velk-Workspace", refusal("./pool/Velk-Workspace", "not an absolute path")},
      {"/", refusal("/", "the host's root")},
      {"//", refusal("/", "the host's root")},
      {"/etc", refusal("/etc", "a top-level host folder")},
      {"/etc/", refusal("/etc", "a top-level host folder")},
      {"/etc/systemd", refusal("/etc/systemd", "not in the machines pool " + pool())},
      {pool(), refusal(pool(), "the machines pool itself")},
      {pool() + "/", refusal(pool(), "the machines pool itself")},
      {pool() + "/Velk-Workspace/..", refusal(pool() + "/Velk-Workspace/..", "a path with . or .. in it")},
      {pool() + "/x/../Velk-Workspace", refusal(pool() + "/x/../Velk-Workspace", "a path with . or .. in it")},
      {tree() + "/etc", refusal(tree() + "/etc", "not in the machines pool " + pool())},
      {outside(), refusal(outside(), "not in the machines pool " + pool())},
      {pool() + "/Other-Machine", refusal(pool() + "/Other-Machine", "'Other-Machine' is none of Velk-Workspace's entries")},
      {pool() + "/.tessaren-scratch-pool",
       refusal(pool() + "/.tessaren-scratch-pool", "'.tessaren-scratch-pool' is none of Velk-Workspace's entries")},
      {pool() + "/.Velk-Workspace.importing",
       refusal(pool() + "/.Velk-Workspace.importing", "a symbolic link (to " + outside() + ")")},
      {pool() + "/Velk-Workspace.raw", refusal(pool() + "/Velk-Workspace.raw", "a symbolic link (to /etc)")},
  };
  for (const auto& c : cases) {
    auto r = run_functions("remove_pool_entry \"$1\"", {c.path}, in_pool());
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.err, c.err) << c.path;
    expect_untouched();
  }
  EXPECT_TRUE(fs::is_symlink(pool() + "/.Velk-Workspace.importing"));
  EXPECT_TRUE(fs::is_directory("/etc/systemd"));

  // The machine layer's own removal takes no name that is not a plain machine name.
  for (const std::string name : {"", "..", ".", "Velk-Workspace/../..", "a/b"}) {
    auto r = run_functions("nsm_machinectl remove \"$1\"", {name}, in_pool());
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "Invalid machine name '" + name + "'\n") << name;
    expect_untouched();
  }

  // The machine's own tree goes.
  auto removed = run_functions("remove_pool_entry \"$1\"", {tree()}, in_pool());
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(tree()));
  EXPECT_EQ(read_file(outside() + "/precious"), "keep me\n");
}

TEST_F(ScratchPool, ATreeInUseIsNotRemoved) {
  if (run_argv({"unshare", "-m", "--propagation", "private", "true"}).status != 0) {
    TD_REQUIREMENT_MISSING() << "this host cannot make mount namespaces";
  }
  const std::string home = tree() + "/mnt/host/home";

  // A bind mount in the helper's own mount namespace (the machine binds the host's /home so).
  auto own = run_argv({"unshare", "-m", "--propagation", "private", "bash", "-c",
                       "mount --bind \"$2\" \"$3\" || exit 98; source \"$1\" || exit 99; remove_pool_entry \"$4\"",
                       "bash", helper_script(), outside(), home, tree()},
                      in_pool());
  EXPECT_EQ(own.status, 1);
  EXPECT_EQ(own.err, refusal(tree(), home + " is mounted"));
  expect_untouched();

  // A bind mount that only another mount namespace holds.
  const std::string ready = dir_ / "mounted";
  {
    auto holder = spawn({"unshare", "-m", "--propagation", "private", "sh", "-c",
                         "mount --bind \"$1\" \"$2\" && : >\"$3\" && exec sleep 60", "sh", outside(), home, ready});
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
    auto other = run_functions("remove_pool_entry \"$1\"", {tree()}, in_pool());
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err, refusal(tree(), fmt::format("{} is mounted in the mount namespace of process {}", home,
                                                     holder.pid())));
    expect_untouched();
  }

  // A process whose root the tree is (a machine's processes see it so).
  {
    auto rooted = spawn({"python3", "-c", "import os, sys, time\nos.chroot(sys.argv[1])\nopen('/etc/hostname')\n"
                         "time.sleep(60)\n", tree()});
    const std::string root_link = "/proc/" + std::to_string(rooted.pid()) + "/root";
    ASSERT_TRUE(eventually([&] { return fs::read_symlink(root_link) == tree(); }));
    auto r = run_functions("remove_pool_entry \"$1\"", {tree()}, in_pool());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal(tree(), fmt::format("process {} (python3) runs with it as its root", rooted.pid())));
    expect_untouched();
  }

  // A machine whose leader lives.
  {
    auto leader = spawn({"sleep", "60"});
    record_leader(leader.pid());
    auto r = run_functions("remove_pool_entry \"$1\"", {tree()}, in_pool());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal(tree(), "Velk-Workspace is running"));
    expect_untouched();
  }
}

TEST_F(ScratchPool, UnregisterStopsTheMachineFirstAndWaitsForAStartInProgress) {
  // A start in progress holds the machine lock: the removal waits for it.
  fs::create_directories(run_dir());
  const std::string lock_path = run_dir() + "/Velk-Workspace.lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  auto leader = spawn({"sleep", "60"});
  record_leader(leader.pid());

  td::base::ChildLaunch launch;
  launch.argv = {helper_script(), "--unregister", "Velk-Workspace"};
  launch.env = in_pool().env;
  launch.env_remove = {"SUDO_UID", "SUDO_GID", "SUDO_USER", "SUDO_COMMAND"};
  auto unregister = td::base::Child::spawn(launch);
  ASSERT_TRUE(unregister.has_value());

  // The run's flock waits on the lock file.
  const auto waits_on_lock = [&] {
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
      if (read_file((proc.path() / "comm").string()) != "flock\n") continue;
      for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
        if (fs::read_symlink(fd.path(), ec) == lock_path) return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(eventually(waits_on_lock));
  EXPECT_TRUE(fs::exists(tree() + "/etc/hostname"));
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(leader.pid())));

  ::close(lock);
  auto done = unregister->wait({.time_limit = 60s, .on_line = {}});
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->exit_code, 0) << done->err;
  EXPECT_EQ(done->out, "Unregistering. The operation completed successfully.\n");
  EXPECT_FALSE(fs::exists(tree()));
  auto ended = leader.wait_exit(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_NE(ended->term_signal, 0);
  EXPECT_EQ(read_file(outside() + "/precious"), "keep me\n");
}

TEST_F(ScratchPool, TheScratchPoolIsHonouredOnlyWhenItIsSafe) {
  const std::string group_writable = dir_ / "open";
  ASSERT_EQ(::mkdir(group_writable.c_str(), 0770), 0);
  ::chmod(group_writable.c_str(), 0770);
  write_file(group_writable + "/.tessaren-scratch-pool", "");
  const std::string unmarked = dir_ / "unmarked";
  ASSERT_EQ(::mkdir(unmarked.c_str(), 0700), 0);
  const std::string linked = dir_ / "linked";
  fs::create_symlink(pool(), linked);

  struct Case {
    std::string pool;
    std::vector<std::pair<std::string, std::string>> extra_env;
    std::string err;
  };
  const std::string prefix = "tessaren-workspace: ";
  const std::vector<Case> cases = {
      {pool(), {{"SUDO_UID", "1000"}}, prefix + "TESSAREN_SCRATCH_POOL is refused through sudo or pkexec\n"},
      {pool(), {{"PKEXEC_UID", "1000"}}, prefix + "TESSAREN_SCRATCH_POOL is refused through sudo or pkexec\n"},
      {"", {}, prefix + "scratch pool '' is not an absolute path\n"},
      {"pool", {}, prefix + "scratch pool 'pool' is not an absolute path\n"},
      {"/", {}, prefix + "scratch pool '/' is a host folder\n"},
      {"/var", {}, prefix + "scratch pool '/var' is a host folder\n"},
      {"/var/lib/machines/", {}, prefix + "scratch pool '/var/lib/machines/' is not an existing canonical path\n"},
      {linked, {}, prefix + "scratch pool '" + linked + "' is not an existing canonical path\n"},
      {group_writable, {}, prefix + "scratch pool '" + group_writable + "' is not a folder of root's that only root may write\n"},
      {unmarked, {}, prefix + "scratch pool '" + unmarked + "' has no .tessaren-scratch-pool marker\n"},
  };
  for (const auto& c : cases) {
    RunOptions options{.env = c.extra_env};
    options.env.emplace_back("TESSAREN_SCRATCH_POOL", c.pool);
    auto r = run_helper({"--unregister", "Velk-Workspace"}, options);
    EXPECT_EQ(r.status, 1) << c.pool;
    EXPECT_EQ(r.out, "") << c.pool;
    EXPECT_EQ(r.err, c.err) << c.pool;
    expect_untouched();
  }

  // With a scratch pool the helper offers only what works on the pool alone.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-d", "Velk-Workspace", "--", "true"}, {"--status"}, {"--add-swap"}, {"--listeners"}}) {
    auto r = run_helper(args, in_pool());
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, prefix + args[0] + " is not available with a scratch pool\n");
  }
  auto listed = run_helper({"-l", "-q"}, in_pool());
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "Velk-Workspace\n");
  expect_untouched();
}
