// The root helper driving a real workspace machine: import, boot with systemd as the machine's
// PID 1, commands as the work user and as root, stop, export and removal. Needs root, the test
// workspace image (the workspace_image test builds it) and a host that allows containers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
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

const std::string kTree = "/var/lib/machines/Velk-Workspace";
const std::string kSettings = "/etc/systemd/nspawn/Velk-Workspace.nspawn";
const std::string kTestMarker = kTree + "/etc/tessaren-test-image";
const std::string kShippedMachineId = "0123456789abcdef0123456789abcdef\n";
const std::string kLayerState = "/run/velk-tessaren/nspawn/Velk-Workspace";

std::string fatal(const std::string& message) { return "tessaren-workspace: " + message + "\n"; }

bool systemd_is_init() { return fs::is_directory("/run/systemd/system"); }

bool have_program(const std::string& name) {
  return run_argv({"sh", "-c", "command -v \"$1\"", "sh", name}).status == 0;
}

std::string host_short_name() {
  auto r = run_argv({"hostname", "-s"});
  std::string name = r.out.substr(0, r.out.find('\n'));
  return name;
}

// The first number in a file ("pid starttime" records of the machine layer).
std::optional<pid_t> pid_in(const std::string& file) {
  std::istringstream in(read_file(file));
  long pid = 0;
  if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
  return std::nullopt;
}

bool alive(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class WorkspaceMachine : public ::testing::Test {
 protected:
  static std::string image_path() {
    auto r = run_argv({TD_SOURCE_DIR "/tests/standins/workspace-image/build-image.sh", "--print-path"});
    return r.out.substr(0, r.out.find('\n'));
  }

  void SetUp() override {
    if (!is_root()) TD_REQUIREMENT_MISSING() << "the workspace machine tests need root";
    lock_.emplace();
    if (!have_program("systemd-nspawn") || !have_program("machinectl"))
      TD_REQUIREMENT_MISSING() << "systemd-container is not installed";
    image_ = image_path();
    if (image_.empty() || !fs::exists(image_))
      TD_REQUIREMENT_MISSING() << "no test workspace image at '" << image_
                   << "': the workspace_image test builds it (it skips where debootstrap, root or the "
                      "Debian mirror are missing)";
    if ((fs::exists(kTree) && !fs::exists(kTestMarker)) || fs::exists(kTree + ".raw"))
      GTEST_SKIP() << "this host has a Velk-Workspace of its own; the tests never touch it";
    // A container needs mount and pid namespaces; some sandboxes forbid them.
    auto probe = run_argv({"unshare", "--mount", "--pid", "--fork", "true"});
    if (probe.status != 0)
      TD_REQUIREMENT_MISSING() << "this host cannot create mount/pid namespaces, so no machine can boot: "
                   << probe.err;
    armed_ = true;
  }

  // Only a test that got past the checks above may stop the machine.
  void TearDown() override {
    if (!armed_) return;
    if (running()) {
      auto r = run_helper({"--terminate", kMachine});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_FALSE(running()) << "a test left the workspace machine running";
  }

  bool running() { return run_helper({"-l", "--running", "-q"}).out == "Velk-Workspace\n"; }

  void ensure_absent() {
    if (fs::exists(kTree) || fs::exists(kSettings)) {
      auto r = run_helper({"--unregister", kMachine});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

  void ensure_imported() {
    if (fs::exists(kTestMarker)) return;
    auto r = run_helper({"--import", kMachine, "/unused", image_, "--version", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  void boot() {
    ensure_imported();
    auto r = run_helper({"-d", kMachine, "-u", "root", "--", "true"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The machine's leader as the host sees it.
  std::optional<pid_t> leader() {
    if (systemd_is_init()) {
      auto r = run_argv({"machinectl", "show", kMachine, "-p", "Leader", "--value"});
      try {
        return static_cast<pid_t>(std::stol(r.out));
      } catch (...) {
        return std::nullopt;
      }
    }
    return pid_in(kLayerState + ".leader");
  }

  // Runs a command in the machine through the helper.
  Outcome in_machine(const std::vector<std::string>& options_and_command, const RunOptions& options = {}) {
    std::vector<std::string> args{"-d", kMachine};
    args.insert(args.end(), options_and_command.begin(), options_and_command.end());
    return run_helper(args, options);
  }

  std::string image_;
  bool armed_ = false;
  std::optional<td::test::MachineLock> lock_;  // released after TearDown
};

}  // namespace

TEST_F(WorkspaceMachine, ImportUnpacksIntoThePoolAndWritesTheSettings) {
  ensure_absent();
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);

  // A failed unpack leaves no half-imported machine behind.
  write_file(dir / "broken.tar.gz", std::string("\x1f\x8b") + "not really gzip");
  auto broken = run_helper({"--import", kMachine, "/unused", dir / "broken.tar.gz", "--version", "2"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.ends_with(fatal("import failed"))) << broken.err;
  EXPECT_FALSE(fs::exists(kTree));
  EXPECT_FALSE(fs::exists("/var/lib/machines/.Velk-Workspace.importing"));

  // The image is read with the rights of the user who ran sudo.
  ASSERT_EQ(run_argv({"tar", "-czf", dir / "private.tar.gz", "-C", dir.path(), "broken.tar.gz"}).status, 0);
  ::chmod((dir / "private.tar.gz").c_str(), 0600);
  auto unreadable = run_helper({"--import", kMachine, "/unused", dir / "private.tar.gz", "--version", "2"},
                               {.env = {{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}}});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_TRUE(unreadable.err.ends_with(fatal("import failed"))) << unreadable.err;
  EXPECT_FALSE(fs::exists(kTree));

  auto r = run_helper({"--import", kMachine, "/unused", image_, "--version", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The operation completed successfully.\n");
  EXPECT_TRUE(fs::exists(kTestMarker));
  EXPECT_EQ(fs::status("/var/lib/machines").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(read_file(kSettings),
            "# Written by Velk Tessaren (tessaren-workspace " + std::to_string(td::helper::root_helper_version()) +
                "). Edits are overwritten.\n"
                "[Exec]\nBoot=yes\nPrivateUsers=no\nLinkJournal=no\nResolvConf=bind-stub\n\n"
                "[Files]\nTemporaryFileSystem=/tmp:mode=1777,size=25%\n"
                "Bind=/run/velk-tessaren/host-views/home:/mnt/host/home\n"
                "Bind=/run/velk-tessaren/host-views/tmp:/mnt/host/tmp\nBind=/run/velk-tessaren-editor:/run/velk-editor\n"
                "BindReadOnly=/usr:/mnt/host/usr\nBindReadOnly=/opt:/mnt/host/opt\n\n"
                "[Network]\nPrivate=no\nVirtualEthernet=no\n");
  const std::string machine_id = read_file(kTree + "/etc/machine-id");
  EXPECT_NE(machine_id, kShippedMachineId);
  EXPECT_EQ(read_file(kTree + "/var/lib/velk/machine-id-unique"), machine_id);
  if (const auto host = host_short_name(); !host.empty() && host.find('_') == std::string::npos) {
    EXPECT_EQ(read_file(kTree + "/etc/hostname"), host + "\n");
  }

  EXPECT_EQ(run_helper({"-l", "-q"}).out, "Velk-Workspace\n");
  EXPECT_EQ(run_helper({"-l", "--running", "-q"}).out, "");
  EXPECT_EQ(run_helper({"-l", "-v"}).out,
            "  NAME              STATE           VERSION\n* Velk-Workspace    Stopped         2\n");

  // A second import is refused and leaves the image as it was.
  auto again = run_helper({"--import", kMachine, "/unused", image_, "--version", "2"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, fatal("A distribution with the supplied name already exists."));
  EXPECT_EQ(read_file(kTree + "/etc/machine-id"), machine_id);
}

TEST_F(WorkspaceMachine, BootsWithSystemdAndRunsCommandsAsTheirUser) {
  ensure_imported();
  ASSERT_FALSE(running());
  auto first = in_machine({"-u", "root", "--", "true"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "");
  ASSERT_TRUE(running());
  auto pid1 = leader();
  ASSERT_TRUE(pid1.has_value());
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid1) + "/exe").filename(), "systemd");

  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status = 0;
  };
  const std::vector<Case> cases = {
      {{"-u", "root", "--", "cat", "/proc/1/comm"}, "systemd\n"},
      {{"-u", "root", "--", "sh", "-c", "exit 7"}, "", 7},
      {{"--", "id", "-u"}, "1001\n"},
      {{"--exec", "id", "-un"}, "velk\n"},
      {{"-e", "id", "-gn"}, "velk\n"},
      {{"--user", "root", "id", "-un"}, "root\n"},
      {{"--cd", "/tmp", "--", "pwd"}, "/home/velk\n"},
      {{"-u", "root", "--cd", "/var", "--", "pwd"}, "/root\n"},
      {{"--", "echo", "$HOME", "a b"}, "$HOME a b\n"},
      {{"-u", "root", "--", "cat", "/etc/machine-id"}, read_file(kTree + "/etc/machine-id")},
  };
  for (const auto& c : cases) {
    auto r = in_machine(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }

  auto streams = in_machine({"--", "sh", "-c", "cat; echo to-err >&2; exit 3"}, {.input = "from-stdin\n"});
  EXPECT_EQ(streams.status, 3);
  EXPECT_EQ(streams.out, "from-stdin\n");
  EXPECT_EQ(streams.err, "to-err\n");

  // No command: a login shell of the work user.
  auto shell = in_machine({"--exec"}, {.input = "id -un\nexit 4\n"});
  EXPECT_EQ(shell.status, 4);
  EXPECT_EQ(shell.out, "velk\n");

  auto env = in_machine({"--", "env"}, {.env = {{"TD_CALLER_ONLY", "1"}}});
  for (const std::string line :
       {"HOME=/home/velk", "USER=velk", "LOGNAME=velk", "SHELL=/bin/bash",
        "PATH=/home/velk/.local/bin:/home/velk/bin:/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin",
        "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "TESSAREN_HOST=linux", "WSL_DISTRO_NAME=Velk-Workspace"})
    EXPECT_NE(env.out.find(line + "\n"), std::string::npos) << line << " missing in:\n" << env.out;
  EXPECT_EQ(env.out.find("TD_CALLER_ONLY"), std::string::npos);

  // Only the two accounts the program runs commands as, whether the machine has the other or not.
  for (const std::string user : {"nosuchuser", "daemon"}) {
    auto other = in_machine({"-u", user, "--", "true"});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err, fatal("refusing user '" + user + "' (commands run in Velk-Workspace as velk or root only)"));
  }

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-l", "--running", "-q"}, {"-l", "-q", "--running"}, {"-l", "-q"}})
    EXPECT_EQ(run_helper(args).out, "Velk-Workspace\n") << args[1];
  const std::string verbose = "  NAME              STATE           VERSION\n* Velk-Workspace    Running         2\n";
  EXPECT_EQ(run_helper({"-l", "-v"}).out, verbose);
  EXPECT_EQ(run_helper({"-l", "--running", "-v"}).out, verbose);
}

TEST_F(WorkspaceMachine, BootPreparesTheMachineAndTheHost) {
  boot();
  // The host's trees come in without set-user-ID programs or device files.
  for (const std::string bind : {"/mnt/host/home", "/mnt/host/tmp"}) {
    auto r = in_machine({"-u", "root", "--", "findmnt", "-no", "OPTIONS", bind});
    EXPECT_NE(r.out.find("nosuid"), std::string::npos) << bind << ": " << r.out;
    EXPECT_NE(r.out.find("nodev"), std::string::npos) << bind << ": " << r.out;
  }
  if (const auto host = host_short_name(); !host.empty() && host.find('_') == std::string::npos) {
    EXPECT_EQ(in_machine({"-u", "root", "--", "hostname"}).out, host + "\n");
  }

  // The link patch applies to the published workbench; the webview patch finds no anchor in the
  // published, minified service worker (its tests run on fixture copies) and leaves it as shipped.
  const std::string vs = kTree + "/usr/lib/code-server/lib/vscode/out/vs";
  EXPECT_NE(read_file(vs + "/code/browser/workbench/workbench.js").find("TESSAREN-EXTPATH"), std::string::npos);
  auto changed = in_machine({"-u", "root", "--", "dpkg", "--verify", "code-server"});
  EXPECT_NE(changed.out.find(" /usr/lib/code-server/lib/vscode/out/vs/code/browser/workbench/workbench.js\n"),
            std::string::npos)
      << changed.out;
  EXPECT_EQ(changed.out.find("service-worker.js"), std::string::npos) << changed.out;

  // Commands started through the helper are counted in the machine's cgroup.
  auto leader_cgroup = read_file("/proc/" + std::to_string(leader().value_or(0)) + "/cgroup");
  if (leader_cgroup.find("0::/machine.slice/") != std::string::npos) {
    auto r = in_machine({"-u", "root", "--", "cat", "/proc/self/cgroup"});
    EXPECT_NE(r.out.find("/tessaren-exec\n"), std::string::npos) << r.out;
  }

  // The image's code-server answers its health check ("expired" until a workbench connects). Just
  // after the boot it may still be starting: on a starved two-core machine that took over 10 s.
  std::string health;
  for (int i = 0; i < 240 && health.find("\"status\":") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(250ms);
    health = in_machine({"--", "curl", "-s", "http://127.0.0.1:7380/healthz"}).out;
  }
  EXPECT_TRUE(health.starts_with("{\"status\":\"expired\"") || health.starts_with("{\"status\":\"alive\""))
      << health;
}

// The machine's root is the host's root (the machine has no user namespace), so the host folders it
// shares are id-mapped views: what that root makes there belongs to nobody on the host and cannot be
// given to root, so it is never a set-user-ID program of root's; what the host's root owns it
// cannot change. The machine's own tree is no view: a package with a set-user-ID program installs
// there as anywhere.
TEST_F(WorkspaceMachine, NoFileTheMachinesRootMakesInASharedFolderIsSetUidRootOnTheHost) {
  boot();
  char name[] = "/tmp/td-shared-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } const folder{name};
  const std::string& dir = folder.dir;
  // A folder of an ordinary user's, as the desktop user's home is, with a file of the host root's
  // in it that anyone may write.
  ASSERT_EQ(::chown(dir.c_str(), 65533, 65533), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  std::ofstream(dir + "/roots") << "root's\n";
  ASSERT_EQ(::chmod((dir + "/roots").c_str(), 0666), 0);
  const std::string inside = "/mnt/host" + dir;

  auto view = in_machine({"-u", "root", "--", "findmnt", "-no", "OPTIONS", "/mnt/host/tmp"});
  EXPECT_NE(view.out.find("idmapped"), std::string::npos) << view.out << view.err;
  auto made = in_machine({"-u", "root", "--", "sh", "-c",
                          "cp /bin/true \"$1/suid\" && chown 0:0 \"$1/suid\" && chmod 6755 \"$1/suid\" && "
                          "stat -c '%u:%g %a' \"$1/suid\"",
                          "sh", inside});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, "0:0 6755\n");  // as the machine sees it
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_NE(st.st_mode & S_ISUID, 0u);  // set-user-ID, but as nobody

  auto write = in_machine({"-u", "root", "--", "sh", "-c", "echo changed >>\"$1/roots\"", "sh", inside});
  EXPECT_NE(write.status, 0);
  EXPECT_EQ(read_file(dir + "/roots"), "root's\n");

  // The work user's files are its own on both sides.
  auto own = in_machine({"-u", "velk", "--", "sh", "-c", "touch \"$1/velk\" && id -u", "sh", inside});
  ASSERT_EQ(own.status, 0) << own.err;
  ASSERT_EQ(::stat((dir + "/velk").c_str(), &st), 0);
  EXPECT_EQ(std::to_string(st.st_uid) + "\n", own.out);

  auto package = in_machine(
      {"-u", "root", "--", "sh", "-c",
       "set -e; d=$(mktemp -d); mkdir -p \"$d/p/DEBIAN\" \"$d/p/usr/local/bin\"; "
       "printf 'Package: td-suid-probe\\nVersion: 1\\nArchitecture: all\\nMaintainer: Tessaren <t@example.test>\\n"
       "Description: probe\\n' >\"$d/p/DEBIAN/control\"; "
       "cp /bin/true \"$d/p/usr/local/bin/td-suid-probe\"; chmod 4755 \"$d/p/usr/local/bin/td-suid-probe\"; "
       "dpkg-deb --root-owner-group -b \"$d/p\" \"$d/probe.deb\" >/dev/null; "
       "apt-get install -y -qq \"$d/probe.deb\" >/dev/null 2>&1; stat -c '%u %a' /usr/local/bin/td-suid-probe; "
       "dpkg -P td-suid-probe >/dev/null; rm -rf \"$d\""});
  EXPECT_EQ(package.out, "0 4755\n") << package.err;
}

// What the helper runs in the machine comes from the machine's tree, which its root controls: it
// runs with the machine's own bounding set, never the helper's whole one.
TEST_F(WorkspaceMachine, CommandsRunWithNoCapabilityTheMachinesRootLacks) {
  boot();
  const auto bounding = [](const std::string& status) {
    const auto at = status.find("CapBnd:\t");
    return at == std::string::npos ? std::string() : status.substr(at, status.find('\n', at) - at);
  };
  const std::string machine = bounding(read_file("/proc/" + std::to_string(leader().value_or(0)) + "/status"));
  ASSERT_FALSE(machine.empty());
  EXPECT_NE(machine, bounding(read_file("/proc/self/status")));
  for (const std::string user : {"root", "velk"}) {
    auto r = in_machine({"-u", user, "--", "cat", "/proc/self/status"});
    EXPECT_EQ(bounding(r.out), machine) << user << ": " << r.err;
  }
  // A module cannot be loaded from the machine, whoever asks.
  auto r = in_machine({"-u", "root", "--", "awk", "/^CapEff/ { print $2 }", "/proc/self/status"});
  const unsigned long long effective = std::stoull(r.out.empty() ? "0" : r.out, nullptr, 16);
  EXPECT_EQ(effective & (1ull << 16), 0u) << r.out;  // CAP_SYS_MODULE
}

TEST_F(WorkspaceMachine, NetworkGuardIsRebuiltWhileTheMachineRuns) {
  if (!have_program("nft")) {
    TD_REQUIREMENT_MISSING() << "nft is not installed, so the helper leaves the host without the guard";
  }
  boot();
  const auto table = [] { return run_argv({"nft", "list", "table", "inet", "velk_tessaren"}); };
  auto listed = table();
  ASSERT_EQ(listed.status, 0) << "the boot did not load the guard: " << listed.err;
  for (const std::string rule :
       {"iifname \"lo\" accept", "ct state established,related accept", "tcp dport { 7380, 8765, 8766, 8820, 8821 } drop"})
    EXPECT_NE(listed.out.find(rule), std::string::npos) << rule << " missing in:\n" << listed.out;

  // --status puts it back while the machine runs, and not once it is stopped.
  run_argv({"nft", "delete", "table", "inet", "velk_tessaren"});
  EXPECT_EQ(run_helper({"--status"}).status, 0);
  EXPECT_EQ(table().status, 0);
  ASSERT_EQ(run_helper({"--terminate", kMachine}).status, 0);
  run_argv({"nft", "delete", "table", "inet", "velk_tessaren"});
  EXPECT_EQ(run_helper({"--status"}).status, 0);
  EXPECT_NE(table().status, 0);
}

TEST_F(WorkspaceMachine, StopsAndUnregisters) {
  boot();
  auto pid1 = leader();
  ASSERT_TRUE(pid1.has_value());
  auto stopped = run_helper({"--terminate", kMachine});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out + stopped.err, "");
  EXPECT_FALSE(running());
  EXPECT_FALSE(alive(*pid1));

  // Stopping a stopped machine succeeds at once; --shutdown says what it stops.
  EXPECT_EQ(run_helper({"-t", kMachine}).status, 0);
  auto shutdown = run_helper({"--shutdown"});
  EXPECT_EQ(shutdown.status, 0);
  EXPECT_EQ(shutdown.err, fatal("--shutdown stops Velk-Workspace only"));

  boot();
  auto removed = run_helper({"--unregister", kMachine});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Unregistering. The operation completed successfully.\n");
  EXPECT_FALSE(running());
  EXPECT_FALSE(fs::exists(kTree));
  EXPECT_FALSE(fs::exists(kSettings));
  if (have_program("nft")) {
    EXPECT_NE(run_argv({"nft", "list", "table", "inet", "velk_tessaren"}).status, 0);
  }
  // The views of the host's folders go with the machine.
  EXPECT_FALSE(fs::exists("/run/velk-tessaren/host-views"));
  EXPECT_FALSE(fs::exists("/run/velk-tessaren-editor"));

  EXPECT_EQ(run_helper({"-l", "-v"}).out, "  NAME              STATE           VERSION\n");
  EXPECT_EQ(run_helper({"-l", "-q"}).out, "");
  auto start = in_machine({"-u", "root", "--", "true"});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err, fatal("There is no distribution with the supplied name. (Velk-Workspace is not imported)"));
  EXPECT_EQ(run_helper({"--unregister", kMachine}).status, 0);
}

TEST_F(WorkspaceMachine, ExportIsWrittenAsTheCallerAndImportsBack) {
  ensure_imported();
  TempDir dir;
  const std::string out_dir = dir / "mine";
  fs::create_directory(out_dir);
  ASSERT_EQ(::chown(out_dir.c_str(), 65534, 65534), 0);
  ::chmod(dir.path().c_str(), 0755);
  const RunOptions as_nobody{.env = {{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}}};

  // A place the caller cannot write fails with the writer's own status and message.
  auto denied = run_helper({"--export", kMachine, dir / "root-only.tar"}, as_nobody);
  EXPECT_NE(denied.status, 0);
  EXPECT_NE(denied.err, "");
  EXPECT_FALSE(fs::exists(dir / "root-only.tar"));

  const std::string artifact = out_dir + "/Velk-Workspace-rollback.tar";
  auto r = run_helper({"--export", kMachine, artifact}, as_nobody);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st{};
  ASSERT_EQ(::stat(artifact.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto listing = run_argv({"tar", "-tf", artifact});
  EXPECT_NE(listing.out.find("./etc/tessaren-test-image\n"), std::string::npos);

  // The plain tar a rollback hands back imports like the compressed golden image.
  const std::string machine_id = read_file(kTree + "/etc/machine-id");
  ASSERT_EQ(run_helper({"--unregister", kMachine}).status, 0);
  auto back = run_helper({"--import", kMachine, "/unused", artifact, "--version", "2"}, as_nobody);
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_TRUE(fs::exists(kTestMarker));
  EXPECT_EQ(read_file(kTree + "/etc/machine-id"), machine_id);
}

TEST_F(WorkspaceMachine, OverlappingStartsShareOneMachine) {
  ensure_imported();
  ASSERT_FALSE(running());
  td::base::ChildLaunch launch{.argv = {helper_script(), "-d", kMachine, "-u", "root", "--", "true"}};
  launch.env_remove = {"SUDO_UID", "SUDO_GID"};
  auto a = td::base::Child::spawn(launch);
  auto b = td::base::Child::spawn(launch);
  ASSERT_TRUE(a && b);
  td::base::WaitOptions wait;
  wait.time_limit = 3min;
  auto ra = a->wait(wait);
  auto rb = b->wait(wait);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->exit_code, 0) << ra->err;
  EXPECT_EQ(rb->exit_code, 0) << rb->err;
  if (!systemd_is_init()) {
    auto nspawns = run_argv({"pgrep", "-f", "systemd-nspawn .*--machine=Velk-Workspace"});
    EXPECT_EQ(std::count(nspawns.out.begin(), nspawns.out.end(), '\n'), 1) << nspawns.out;
  }
}

// Killing nspawn itself (a time-out, say) leaves the machine's systemd running, re-parented to
// the host's init; the machine still counts as running and is still stopped on request.
TEST_F(WorkspaceMachine, MachineOutlivingItsNspawnIsStillManaged) {
  if (systemd_is_init()) GTEST_SKIP() << "systemd supervises the machine on this host";
  boot();
  auto nspawn = pid_in(kLayerState + ".nspawn");
  auto pid1 = leader();
  ASSERT_TRUE(nspawn && pid1);
  ASSERT_EQ(::kill(*nspawn, SIGKILL), 0);
  for (int i = 0; i < 200 && alive(*nspawn); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_FALSE(alive(*nspawn));
  ASSERT_TRUE(alive(*pid1));

  EXPECT_TRUE(running());
  EXPECT_EQ(in_machine({"-u", "root", "--", "cat", "/proc/1/comm"}).out, "systemd\n");
  auto stopped = run_helper({"--terminate", kMachine});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_FALSE(alive(*pid1));
  EXPECT_FALSE(running());
}
