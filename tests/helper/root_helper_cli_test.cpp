// The root helper's command line outside the machine life cycle: refusals, version answers,
// out-of-memory protection, listening sockets and swap.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "helper/root_helper_script.h"
#include "helper_runner.h"
#include "support/machine_lock.h"
#include "support/requirement.h"

namespace fs = std::filesystem;
using namespace td::helper::testing;
using namespace std::chrono_literals;

namespace {

std::string fatal(const std::string& message) { return "tessaren-workspace: " + message + "\n"; }

std::string refusal(const std::string& name) {
  return fatal("refusing machine '" + name + "' (only Velk-Workspace is managed here)");
}

bool have_machine_tools() {
  return run_argv({"sh", "-c", "command -v machinectl && command -v systemd-nspawn"}).status == 0;
}

class RootHelperCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!is_root()) TD_REQUIREMENT_MISSING() << "the root helper only runs as root; run the tests as root";
    // --status and the swap commands act on the host's one machine and its guard.
    lock_.emplace();
  }

  std::optional<td::test::MachineLock> lock_;
};

}  // namespace

TEST(RootHelperScript, EmbeddedTextIsTheAssembledScript) {
  std::string_view text = td::helper::root_helper_script();
  EXPECT_EQ(text, read_file(helper_script()));
  EXPECT_TRUE(text.starts_with("#!/bin/bash\n"));
  EXPECT_EQ(text.find("@NSPAWN_LAYER@"), std::string_view::npos);
  EXPECT_NE(text.find("\nnsm_machinectl() {"), std::string_view::npos);
  EXPECT_NE(text.find("\nHELPER_VERSION=22\n"), std::string_view::npos);
  EXPECT_EQ(td::helper::root_helper_version(), 22);
  EXPECT_EQ(td::helper::kDefaultHelperPath, "/usr/libexec/velk-tessaren/tessaren-workspace");
  EXPECT_EQ(run_argv({"bash", "-n", helper_script()}).status, 0);
}

TEST(RootHelper, RefusesEveryCallerButRoot) {
  const std::vector<std::vector<std::string>> cases = {
      {"--helper-version"}, {"--listeners"}, {"-l", "-q"}, {"-d", kMachine, "-u", "root", "--", "true"}};
  // Run as root, the test calls the helper as nobody, who may not reach the build tree (a work
  // tree in a private folder): a copy in a folder open to all stands in for it.
  TempDir open_dir;
  std::string script = helper_script();
  if (is_root()) {
    script = open_dir / "tessaren-workspace";
    std::filesystem::copy_file(helper_script(), script);
    std::filesystem::permissions(open_dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(script, std::filesystem::perms(0755));
  }
  for (const auto& args : cases) {
    std::vector<std::string> argv;
    if (is_root()) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(script);
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_argv(argv);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, fatal("must run as root (sudo -n)")) << args[0];
  }
}

TEST_F(RootHelperCli, HelperVersion) {
  auto r = run_helper({"--helper-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "22\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(RootHelperCli, FatalFailuresAreOneLineAndTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, fatal("no arguments")},
      {{"--frobnicate"}, fatal("unsupported argument: --frobnicate")},
      {{"--bad\nline"}, fatal("unsupported argument: --bad?line")},
      {{"-d", "Other-Machine", "-u", "root", "--", "true"}, refusal("Other-Machine")},
      {{"--distribution", "velk-workspace", "--", "true"}, refusal("velk-workspace")},
      {{"--terminate", "Other"}, refusal("Other")},
      {{"-t", ""}, refusal("")},
      {{"--unregister", "Velk-Workspace2"}, refusal("Velk-Workspace2")},
      {{"--import", "Other", "/unused", "/nonexistent.tar", "--version", "2"}, refusal("Other")},
      {{"--export", "Other", "/tmp/never-written.tar"}, refusal("Other")},
      {{"--import", kMachine, "/unused", "/nonexistent/image.tar.gz", "--version", "2"},
       fatal("tarball not found: /nonexistent/image.tar.gz")},
      {{"--import", kMachine, "/unused", "relative.tar.gz"}, fatal("tarball not found: relative.tar.gz")},
      {{"-d", kMachine, "-u", "no such user", "--", "true"},
       fatal("user 'no such user' does not exist in Velk-Workspace")},
      // The program runs commands as velk or root only; no other account of the machine is reached.
      {{"-d", kMachine, "-u", "daemon", "--", "true"},
       fatal("refusing user 'daemon' (commands run in Velk-Workspace as velk or root only)")},
      {{"--set-timezone", "../../etc/passwd"}, fatal("not a time zone: ../../etc/passwd")},
      {{"--set-timezone", "Europe/../../x"}, fatal("not a time zone: Europe/../../x")},
  };
  const auto list_before = run_helper({"-l", "-v"}).out;
  const bool settings_before = fs::exists("/etc/systemd/nspawn/Velk-Workspace.nspawn");
  for (const auto& c : cases) {
    auto r = run_helper(c.args);
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
  EXPECT_FALSE(fs::exists("/tmp/never-written.tar"));
  EXPECT_EQ(run_helper({"-l", "-v"}).out, list_before);
  EXPECT_EQ(fs::exists("/etc/systemd/nspawn/Velk-Workspace.nspawn"), settings_before);
}

TEST_F(RootHelperCli, AMissingOptionValueEndsTheHelperThroughTheShell) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-d", kMachine, "-u"}, {"--export", kMachine}}) {
    auto r = run_helper(args);
    EXPECT_NE(r.status, 0) << args[0];
    EXPECT_NE(r.err.find("unbound variable"), std::string::npos) << r.err;
  }
}

TEST_F(RootHelperCli, CompatibilityOptionsDoNothingAndNetworkingIsMirrored) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--install"}, {"--set-version", kMachine, "2"}, {"--set-default-user", "velk"},
        {"--set-default", kMachine}, {"-s", kMachine}, {"--manage", kMachine, "--resize", "1"}, {"--update"}}) {
    auto r = run_helper(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out + r.err, "") << args[0];
  }
  // Answered without starting (or even having) the machine.
  auto r = run_helper({"-d", kMachine, "-e", "wslinfo", "--networking-mode"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "mirrored\n");
}

TEST_F(RootHelperCli, VersionAndStatusDescribeTheHost) {
  if (!have_machine_tools()) TD_REQUIREMENT_MISSING() << "systemd-container is not installed";
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  auto version = run_helper({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with(std::string("WSL version: 2.0.0-nspawn\nKernel version: ") + u.release +
                                      "\nsystemd: systemd "))
      << version.out;
  auto status = run_helper({"--status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, std::string("Default Version: 2\nRuntime: systemd-nspawn on ") + u.sysname + " " +
                            u.release + " (Velk Tessaren Linux host)\n");
}

namespace {

// A sleeping process whose kernel name is `name`, optionally run as another user.
td::base::Child sleeper(const TempDir& dir, const std::string& name, bool as_nobody = false) {
  fs::copy_file("/bin/sleep", dir / name, fs::copy_options::overwrite_existing);
  td::base::ChildLaunch launch;
  if (as_nobody) launch.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  launch.argv.push_back(dir / name);
  launch.argv.push_back("60");
  launch.stdout_mode = td::base::OutputMode::discard;
  launch.stderr_mode = td::base::OutputMode::discard;
  auto child = td::base::Child::spawn(launch);
  EXPECT_TRUE(child.has_value());
  // setpriv becomes the program a moment after the spawn; wait for the name to show.
  const std::string proc = "/proc/" + std::to_string(child->pid()) + "/comm";
  for (int i = 0; i < 200 && read_file(proc) != name.substr(0, 15) + "\n"; ++i) std::this_thread::sleep_for(25ms);
  return std::move(*child);
}

std::string oom_adj(const td::base::Child& c) {
  return read_file("/proc/" + std::to_string(c.pid()) + "/oom_score_adj");
}

}  // namespace

TEST_F(RootHelperCli, OomProtectLowersOnlyKnownProcessesOfTheCaller) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  auto claude = sleeper(dir, "claude");
  auto app = sleeper(dir, "velk-tessaren");
  auto sshd = sleeper(dir, "sshd");
  auto others = sleeper(dir, "codex", /*as_nobody=*/true);
  const auto id = [](const td::base::Child& c) { return std::to_string(c.pid()); };

  // Lowering a score needs CAP_SYS_RESOURCE, which some sandboxes withhold even from root: then
  // the write fails and the helper reports nothing for that process.
  const bool can_lower =
      run_argv({"sh", "-c", "echo -1 > /proc/$1/oom_score_adj", "sh", id(sshd)}).status == 0;
  write_file("/proc/" + id(sshd) + "/oom_score_adj", "0");
  auto r = run_helper({"--oom-protect", id(claude), id(app), id(sshd), id(others), "12a", "", "-5", "999999999"},
                      {.env = {{"SUDO_UID", "0"}}});
  EXPECT_EQ(r.status, 0);
  const std::string refusals = "refused " + id(sshd) + " (sshd)\n" + "refused " + id(others) + " (not yours)\n";
  if (can_lower) {
    EXPECT_EQ(r.out, "protected " + id(claude) + " claude -500\n" + "protected " + id(app) +
                         " velk-tessaren -800\n" + refusals);
    EXPECT_EQ(oom_adj(claude), "-500\n");
    EXPECT_EQ(oom_adj(app), "-800\n");
  } else {
    EXPECT_EQ(r.out, refusals);
  }
  EXPECT_EQ(oom_adj(sshd), "0\n");
  EXPECT_EQ(oom_adj(others), "0\n");

  // Without a sudo caller no process is anybody's.
  auto anonymous = run_helper({"--oom-protect", id(claude)});
  EXPECT_EQ(anonymous.status, 0);
  EXPECT_EQ(anonymous.out, "refused " + id(claude) + " (not yours)\n");
}

TEST_F(RootHelperCli, ListenersNameEveryProcessHoldingASocket) {
  if (run_argv({"sh", "-c", "command -v ss"}).status != 0) TD_REQUIREMENT_MISSING() << "ss is not installed";
  TempDir dir;
  // One listening socket, shared by a parent and its forked child.
  td::base::ChildLaunch launch;
  launch.argv = {"python3", "-c",
               "import os, socket, sys, time\n"
               "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
               "child = os.fork()\n"
               "if child:\n"
               "    open(sys.argv[1] + '.tmp', 'w').write('%d %d' % (s.getsockname()[1], child))\n"
               "    os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
               "time.sleep(60)\n",
               dir / "port"};
  launch.stdout_mode = td::base::OutputMode::discard;
  auto server = td::base::Child::spawn(launch);
  ASSERT_TRUE(server.has_value());
  for (int i = 0; i < 400 && !fs::exists(dir / "port"); ++i) std::this_thread::sleep_for(25ms);
  std::istringstream in(read_file(dir / "port"));
  int port = 0, child = 0;
  ASSERT_TRUE(in >> port >> child);

  const auto cgroup = [](int pid) {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/cgroup"));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("0::")) return line.substr(3);
    return std::string();
  };
  auto r = run_helper({"--listeners"});
  EXPECT_EQ(r.status, 0);
  for (int pid : {static_cast<int>(server->pid()), child}) {
    std::string line = std::to_string(port) + " " + std::to_string(pid) + " " + cgroup(pid) + "\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << "missing " << line << "in:\n" << r.out;
  }
}

TEST_F(RootHelperCli, SwapCommands) {
  const std::string unit = "/etc/systemd/system/velk-tessaren-zram.service";
  if (fs::exists(unit) || fs::exists("/run/velk-tessaren-zram.dev"))
    GTEST_SKIP() << "this host uses the helper's zram swap; not touching it";

  auto stop = run_helper({"--zram-stop"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out + stop.err, "");

  auto removed = run_helper({"--remove-swap"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "removed\n");

  const bool has_swap = read_file("/proc/swaps").find('\n') + 1 < read_file("/proc/swaps").size();
  if (has_swap) {
    auto r = run_helper({"--add-swap"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "swap already active\n");
    EXPECT_FALSE(fs::exists(unit));
  } else if (!fs::exists("/run/systemd/system")) {
    // Without systemd as init the unit cannot start: said so, and the unit file stays.
    auto r = run_helper({"--add-swap"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fatal("could not start velk-tessaren-zram.service"));
    std::string text = read_file(unit);
    EXPECT_NE(text.find("ExecStart=/usr/libexec/velk-tessaren/tessaren-workspace --zram-start\n"),
              std::string::npos);
    EXPECT_NE(text.find("ConditionPathExists=/usr/libexec/velk-tessaren/tessaren-workspace\n"), std::string::npos);
    EXPECT_EQ(run_helper({"--remove-swap"}).out, "removed\n");
    EXPECT_FALSE(fs::exists(unit));
  }
}
