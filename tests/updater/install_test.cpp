// Installing a verified package: the command lines, the lock and refusal phrases, the other
// package tools in a process table, and a real .deb (built with dpkg-deb) installed into a private
// root by stand-ins of sudo and pkexec, through the lock waits, the refusal and pkexec's answers.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/sha256.h"
#include "shell/recording_app_shell.h"
#include "support/requirement.h"
#include "shell/temp_dir.h"
#include "support/test_clock.h"
#include "updater/engine/engine.h"
#include "workspace/test_runner.h"
#include "support/test_telemetry.h"

namespace td::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using td::testing_support::read_text;
using td::testing_support::ScopedEnv;
using td::testing_support::TempDir;

// These checks call the engine's helpers directly and start no process. The DebInstall and
// RpmInstall tests further down put the same helpers to work inside a whole linux_install.
TEST(PackageInstall, CommandLinesPhrasesAndSummaries) {
  // The variables are arguments of /usr/bin/env, not part of the caller's environment, because
  // sudo normally resets the environment. Placed behind sudo on the command line, they still reach
  // the package tool.
  const std::vector<std::string> prefix{"/usr/bin/env", "DEBIAN_FRONTEND=noninteractive", "NEEDRESTART_SUSPEND=1",
                                        "NEEDRESTART_MODE=l"};
  // Appends to a copy, so prefix stays as it is and each expectation starts from the same four
  // words.
  auto with = [&](std::vector<std::string> tool) {
    auto all = prefix;
    all.insert(all.end(), tool.begin(), tool.end());
    return all;
  };
  EXPECT_EQ(linux_pkg_install_argv(LinuxKind::Deb, "/t/x.deb", true),
            with({"/usr/bin/apt-get", "install", "-y", "--allow-downgrades", "/t/x.deb"}));
  // For an rpm the last argument picks the tool: true gives dnf, false gives plain rpm. RpmInstall
  // below reaches the second form by hiding /usr/bin/dnf from the host.
  EXPECT_EQ(linux_pkg_install_argv(LinuxKind::Rpm, "/t/x.rpm", true), with({"/usr/bin/dnf", "install", "-y", "/t/x.rpm"}));
  // Plain rpm -U turns down a package that is already installed or older than the installed one.
  // --replacepkgs and --oldpackage allow those two cases, much as --allow-downgrades does for
  // apt-get.
  EXPECT_EQ(linux_pkg_install_argv(LinuxKind::Rpm, "/t/x.rpm", false),
            with({"/usr/bin/rpm", "-U", "--replacepkgs", "--oldpackage", "/t/x.rpm"}));
  // An AppImage or an unknown copy has no package tool, so the answer is empty instead of a
  // command line.
  EXPECT_FALSE(linux_pkg_install_argv(LinuxKind::AppImage, "/t/x", true));
  EXPECT_FALSE(linux_pkg_install_argv(LinuxKind::Unknown, "/t/x", true));

  // The tools word a held lock differently, so each phrase stands for a message that must lead to
  // waiting and another try. A phrase missed here would be handled as an ordinary failure.
  for (const char* busy : {"E: Could not get lock /var/lib/dpkg/lock", "Unable to acquire the dpkg frontend lock",
                           "can't create transaction lock on /var/lib/rpm/.rpm.lock", "Waiting for process with pid 7",
                           "System management is locked by the application with pid 9"}) {
    EXPECT_TRUE(pkg_lock_busy(busy)) << busy;
  }
  // This message shares the words rpm and transaction with a lock phrase above, so matching on
  // such single words would wait for a lock nobody holds.
  EXPECT_FALSE(pkg_lock_busy("error: rpm transaction failed"));
  // These answers mean sudo itself declined and the package tool never ran. That is what sends an
  // install on to pkexec.
  for (const char* refused : {"sudo: a password is required", "sudo: a terminal is required to read the password",
                              "user is not in the sudoers file", "Sorry, user x may not run sudo on h."}) {
    EXPECT_TRUE(sudo_refused(refused)) << refused;
  }
  // Here sudo let the tool run and the tool failed, so asking for a password through pkexec would
  // not help.
  EXPECT_FALSE(sudo_refused("E: Unable to locate package"));
  base::ChildResult result;
  // Six lines go in. The empty one and the one with only blanks are dropped, which leaves a, b, c
  // and d, and of these the last three are kept: "b | c | d".
  result.out = "a\n\n  \nb\nc\nd\n";
  EXPECT_EQ(install_output_summary(result), "b | c | d");
  result.out = "one\n";
  // Lines of the error stream come after those of the standard output, whichever was printed
  // first.
  result.err = "two\n";
  EXPECT_EQ(install_output_summary(result), "one | two");
}

TEST(PackageInstall, OtherPackageToolsInTheProcessTable) {
  TempDir proc;
  // Writes the two files of one process as Linux lays them out: stat has the pid, the name in
  // parentheses and the state letter, cmdline has the arguments separated by NUL bytes.
  auto process = [&](const std::string& pid, const std::string& stat, const std::string& cmdline) {
    fs::create_directories(proc.path() / pid);
    std::ofstream(proc.path() / pid / "stat") << stat;
    std::ofstream(proc.path() / pid / "cmdline") << cmdline;
  };
  // The length is given because the text holds a NUL: 7 + 1 + 7 = 15 characters. Without it the
  // string would end after apt-get.
  process("101", "101 (apt-get) S 1 2 3", std::string("apt-get\0install", 15));
  // The next two entries differ only in pid and state: S sleeps and is left out, R runs and is
  // reported. The apt-get above sleeps too and still counts, so the state rule is packagekitd's
  // own.
  process("102", "102 (packagekitd) S 1", "packagekitd");
  process("103", "103 (packagekitd) R 1", "packagekitd");
  // Linux cuts a process name to 15 characters, so the name alone cannot tell the shutdown helper
  // from a real upgrade; the script path in cmdline does. The 67 characters are 7 + 1 + 58 and the
  // literal's closing NUL, as a real cmdline ends with one.
  process("104", "104 (unattended-upgr) S 1", std::string("python3\0/usr/share/unattended-upgrades/unattended-upgrade-shutdown", 67));
  // A process name may itself contain blanks and parentheses, so the first closing parenthesis
  // does not have to end it. This one is no package tool and must not show up in the result.
  process("105", "105 (my (odd) name) D 1", "x");
  // The name is again cut to 15 characters, so the tool has to be recognised by its shortened
  // form.
  process("106", "106 (dnf5daemon-serv) D 1", "x");
  // The folder name is not a number, so it is no process entry, although its stat names a running
  // dpkg.
  process("self", "1 (dpkg) R", "dpkg");
  auto found = other_pkg_tools(proc.path());
  // A directory is read in no fixed order, so the result is sorted before it is compared with a
  // fixed list.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"apt-get (101)", "dnf5daemon-serv (106)", "packagekitd (103)"}))
      << "packagekitd only while it runs; never the shutdown helper of unattended upgrades";
}

class DebInstall : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so dir_ and deb_ can be used here.
  DebInstall() {
    // A real package, built here.
    const fs::path tree = dir_.path() / "pkg";
    fs::create_directories(tree / "DEBIAN");
    fs::create_directories(tree / "usr/share/velk-tessaren-test");
    // Architecture all lets the package be built and installed whatever processor the tests run
    // on.
    std::ofstream(tree / "DEBIAN/control") << "Package: velk-tessaren-updater-test\nVersion: 1.0.771-3\n"
                                              "Architecture: all\nMaintainer: Tests <t@example.invalid>\n"
                                              "Description: the updater's test package\n";
    std::ofstream(tree / "usr/share/velk-tessaren-test/build") << "1.0.771\n";
    // --root-owner-group marks the files as owned by root without the build running as root. The
    // check below is an EXPECT because googletest's ASSERT macros return from the function, which
    // a constructor does not allow; a failed build therefore still lets the test body run.
    auto built = base::run({.argv = {"dpkg-deb", "--root-owner-group", "--build", tree.string(), deb_.string()}});
    EXPECT_TRUE(built && built->success()) << (built ? built->err : built.error());
    // The private root dpkg installs into.
    fs::create_directories(root() / "var/lib/dpkg/info");
    fs::create_directories(root() / "var/lib/dpkg/updates");
    // Opening the stream is enough to create an empty status file, which dpkg needs to find in its
    // database folder.
    std::ofstream(root() / "var/lib/dpkg/status");
    // An empty process table means that no other package tool is found, whatever happens to run on
    // the machine.
    fs::create_directories(dir_.path() / "proc");
  }
  fs::path root() const { return dir_.path() / "root"; }
  void mode(const std::string& word) const { std::ofstream(dir_.path() / "mode") << word; }
  // Gives one entry for each line of the record, so size() counts the tool calls made so far in
  // the test, those of the shell script for pkexec included.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(dir_.path() / "record"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string log() const { return read_text(dir_.path() / "log.txt"); }
  // An updater on this Debian host stand-in, whose waits for the lock pass at once.
  Updater host(bool with_pkexec = true) {
    // Starts from the real host and replaces the kind, the process table, both ways to gain root
    // and the file check.
    InstallHost h = system_install_host();
    h.kind = [] { return LinuxKind::Deb; };
    h.proc = dir_.path() / "proc";
    h.sudo = TD_SOURCE_DIR "/tests/fixtures/updater/fake_sudo.sh";
    // Neither path exists at first. With the default argument, pkexec is found only after a test
    // has written the script there, because exists looks at the real file system.
    h.pkexec = with_pkexec ? (dir_.path() / "pkexec").string() : (dir_.path() / "no-pkexec").string();
    h.exists = [](const fs::path& p) { return fs::exists(p); };
    return Updater({.clock = clock_, .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()),
                    .telemetry = test::test_telemetry(), .host = std::move(h)});
  }

  // dir_ comes first because the initialisers below take their paths from it, root() included.
  // Members are destroyed in reverse order, so the folder also outlives them.
  TempDir dir_;
  fs::path deb_ = dir_.path() / "velk-tessaren_1.0.771-3_all.deb";
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "config").string()};
  ScopedEnv log_{"TD_LOG_PATH", (dir_.path() / "log.txt").string()};
  ScopedEnv record_{"UPDATER_FAKE_RECORD", (dir_.path() / "record").string()};
  ScopedEnv mode_{"UPDATER_FAKE_MODE", (dir_.path() / "mode").string()};
  ScopedEnv root_{"UPDATER_FAKE_ROOT", root().string()};
  test::TestClock clock_;
  std::shared_ptr<shell::RecordingAppShell> app_ = std::make_shared<shell::RecordingAppShell>();
};

TEST_F(DebInstall, WaitsOutTheLockThenInstallsThroughSudoAndRecordsIt) {
  mode("lock3");
  auto installing = host();
  auto installed = installing.linux_install(app_, deb_);
  ASSERT_TRUE(installed) << installed.error() << log();
  // The file from the package and the entry in dpkg's status both have to be in the private root,
  // which shows that dpkg really installed the package there.
  EXPECT_EQ(read_text(root() / "usr/share/velk-tessaren-test/build"), "1.0.771\n");
  EXPECT_NE(read_text(root() / "var/lib/dpkg/status").find("Package: velk-tessaren-updater-test"), std::string::npos);
  const auto made = calls();
  // This must be an ASSERT, since made[0] is read next.
  ASSERT_EQ(made.size(), 4u) << "three lock answers, then the install";
  // -n keeps sudo from asking for a password. The search text is one unbroken run, so it also
  // fixes the order: env, its variables, the tool and then the package path.
  EXPECT_NE(made[0].find(" -n /usr/bin/env DEBIAN_FRONTEND=noninteractive NEEDRESTART_SUSPEND=1 NEEDRESTART_MODE=l "
                         "/usr/bin/apt-get install -y --allow-downgrades " + deb_.string()),
            std::string::npos)
      << made[0];
  std::vector<json> waits;
  // The recorder keeps the calls of all events, so only the install progress is picked out. An
  // authorize phase would land in the same list and break the comparison below.
  for (const auto& call : app_->calls_of("emit")) {
    if (call.event == "update-install-progress") waits.push_back(call.payload);
  }
  EXPECT_EQ(waits, (std::vector<json>{{{"phase", "waiting-lock"}, {"try", 1}, {"of", 30}},
                                      {{"phase", "waiting-lock"}, {"try", 2}, {"of", 30}},
                                      {{"phase", "waiting-lock"}, {"try", 3}, {"of", 30}}}));
  // The third of 30 tries is the last wait, as the fourth call installs.
  EXPECT_NE(log().find("waiting 10 s (3/30)"), std::string::npos);
  EXPECT_NE(log().find("[updater] linux: installed through sudo -n"), std::string::npos);
  const json record = json::parse(read_text(dir_.path() / "config/tessaren-desktop/linux-installed-package.json"));
  // The hash covers the bytes of the package file itself, not the files it installs.
  EXPECT_EQ(record["sha256"], base::sha256_hex(read_text(deb_)));
  EXPECT_TRUE(record["installed_at"].get<std::string>().ends_with("+00:00"));
}

TEST_F(DebInstall, ARefusalGoesToPkexecWhoseAnswersAreTold) {
  // One Updater serves all four installs below. The pkexec script is rewritten between them while
  // sudo keeps refusing.
  auto installing = host();
  mode("refuse");
  struct Case {
    const char* pkexec_mode;
    std::string error;
  };
  // The command for the person to type has neither -n nor the env prefix that the automatic call
  // uses.
  const std::string manual = "sudo /usr/bin/apt-get install -y --allow-downgrades " + deb_.string();
  // Exit codes 126 and 127 both count as a cancelled prompt. The script prints the same error line
  // in each case, but only exit1 is told as a failure of the tool, with that line quoted.
  const std::vector<Case> cases = {
      {"exit126", "The password prompt was cancelled, so nothing changed. Click again, or run: " + manual},
      {"exit127", "The password prompt was cancelled, so nothing changed. Click again, or run: " + manual},
      {"exit1", "The install failed (the tool ran and failed). Nothing was restarted. Run: " + manual},
  };
  for (const auto& c : cases) {
    // Adding 4 to the pointer skips the word exit, so "exit126" gives "126". The temporary stream
    // closes at the end of the statement, which matters because Linux refuses to run a file that
    // is still open for writing.
    std::ofstream(dir_.path() / "pkexec") << "#!/bin/sh\necho \"$0 $*\" >> \"$UPDATER_FAKE_RECORD\"\n"
                                          << "echo 'the tool ran and failed' >&2; exit " << (c.pkexec_mode + 4) << "\n";
    fs::permissions(dir_.path() / "pkexec", fs::perms(0755));
    auto installed = installing.linux_install(app_, deb_);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
  }
  // Three failed installs must leave no trace in the configuration, since the record stands for a
  // package that was installed.
  EXPECT_FALSE(fs::exists(dir_.path() / "config/tessaren-desktop/linux-installed-package.json")) << "no record";
  // sudo refuses, pkexec installs (the stand-in reads its mode when it runs).
  std::ofstream(dir_.path() / "pkexec", std::ios::trunc)
      << "#!/bin/sh\necho install > \"$UPDATER_FAKE_MODE\"\nexec " TD_SOURCE_DIR "/tests/fixtures/updater/fake_sudo.sh \"$@\"\n";
  fs::permissions(dir_.path() / "pkexec", fs::perms(0755));
  auto installed = installing.linux_install(app_, deb_);
  ASSERT_TRUE(installed) << installed.error() << log();
  EXPECT_NE(log().find("[updater] linux: installed through pkexec"), std::string::npos);
  EXPECT_EQ(read_text(root() / "usr/share/velk-tessaren-test/build"), "1.0.771\n");
  // The authorize event is the last one sent. Success is told by the return value and the log, not
  // by a further progress event.
  EXPECT_EQ(app_->calls_of("emit").back().payload, (json{{"phase", "authorize"}}));
}

TEST_F(DebInstall, WithoutPkexecOrAPackageItSaysWhatToDo) {
  mode("refuse");
  {
    auto installing = host(false);
    auto installed = installing.linux_install(app_, deb_);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "Installing needs your password and pkexec is not installed. Run: sudo "
                                 "/usr/bin/apt-get install -y --allow-downgrades " + deb_.string());
  }
  // Now sudo lets the tool run and the tool fails, which is neither a refusal nor a held lock.
  mode("exit1");
  {
    // The record still holds the calls of the block above, so only the difference is counted.
    const std::size_t before = calls().size();
    auto installing = host();
    auto installed = installing.linux_install(app_, deb_);
    ASSERT_FALSE(installed);
    // A failure through sudo adds the advice to click again in a minute, which the failure through
    // pkexec above does not have.
    EXPECT_TRUE(installed.error().starts_with("The install failed (the tool ran and failed). Nothing was restarted. "
                                              "Click again in a minute, or run: sudo /usr/bin/apt-get"))
        << installed.error();
    EXPECT_EQ(calls().size() - before, 2u) << "a failure that is not the lock is tried once more";
  }
  // Only the kind is replaced here, so the unknown kind alone has to be enough to turn the install
  // away.
  InstallHost unknown_kind = system_install_host();
  unknown_kind.kind = [] { return LinuxKind::Unknown; };
  Updater unknown({.clock = clock_, .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()),
                   .telemetry = test::test_telemetry(), .host = std::move(unknown_kind)});
  auto installed = unknown.linux_install(app_, deb_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "This copy of Tessaren was not installed from a package, so it cannot update itself.");
}

}  // namespace
}  // namespace td::updater

namespace td::updater {
namespace {

// A real .rpm (built with rpmbuild) installed by the sudo stand-in into a private root with rpm,
// after the rpm lock was held twice; without dnf the command line is rpm's own.
TEST(RpmInstall, WaitsOutTheRpmLockThenInstallsIntoAPrivateRoot) {
  // rpmbuild makes the package; rpm then sets up the private database and answers the query at the
  // end, so both are needed.
  if (!fs::exists("/usr/bin/rpmbuild") || !fs::exists("/usr/bin/rpm")) {
    TD_REQUIREMENT_MISSING() << "needs rpm and rpmbuild (scripts/setup.sh installs rpm)";
  }
  TempDir dir;
  // Debian's rpm keeps its database under the home folder (~/.rpmdb), rpmbuild's check included.
  ScopedEnv home{"HOME", dir.path().string()};
  const fs::path top = dir.path() / "rpmbuild";
  // Only SPECS has to exist beforehand, for the file written next. rpmbuild creates the other
  // folders below its top folder.
  fs::create_directories(top / "SPECS");
  std::ofstream(top / "SPECS/test.spec")
      << "Name: velk-tessaren-updater-test\nVersion: 1.0.771\nRelease: 3\nSummary: the updater's test package\n"
         "License: none\nBuildArch: noarch\n%description\nthe updater's test package\n%install\n"
         "mkdir -p %{buildroot}/usr/share/velk-tessaren-test\n"
         "echo 1.0.771 > %{buildroot}/usr/share/velk-tessaren-test/build\n"
         "%files\n/usr/share/velk-tessaren-test/build\n";
  // The definition is one argument although it contains a blank. The arguments go to the program
  // as a list, so no shell quoting is needed.
  auto built = base::run({.argv = {"rpmbuild", "--define", "_topdir " + top.string(), "-bb", (top / "SPECS/test.spec").string()}});
  ASSERT_TRUE(built && built->success()) << (built ? built->out + built->err : built.error());
  // rpmbuild derives this path from the spec: the architecture as folder, then name, version
  // 1.0.771, release 3 and the architecture again.
  const fs::path rpm = top / "RPMS/noarch/velk-tessaren-updater-test-1.0.771-3.noarch.rpm";
  ASSERT_TRUE(fs::exists(rpm));
  const fs::path root = dir.path() / "root";
  fs::create_directories(root);
  // The private root starts without a package database, so one is created before the install.
  auto initialised = base::run({.argv = {"rpm", "--root", root.string(), "--initdb"}});
  ASSERT_TRUE(initialised && initialised->success());

  ScopedEnv appdata{"APPDATA", (dir.path() / "config").string()};
  ScopedEnv log{"TD_LOG_PATH", (dir.path() / "log.txt").string()};
  ScopedEnv record{"UPDATER_FAKE_RECORD", (dir.path() / "record").string()};
  ScopedEnv mode{"UPDATER_FAKE_MODE", (dir.path() / "mode").string()};
  ScopedEnv fake_root{"UPDATER_FAKE_ROOT", root.string()};
  std::ofstream(dir.path() / "mode") << "lock2";
  fs::create_directories(dir.path() / "proc");
  InstallHost host = system_install_host();
  host.kind = [] { return LinuxKind::Rpm; };
  host.proc = dir.path() / "proc";
  host.sudo = TD_SOURCE_DIR "/tests/fixtures/updater/fake_sudo.sh";
  host.pkexec = (dir.path() / "no-pkexec").string();
  // Hiding /usr/bin/dnf makes the test take the plain rpm command line even on a machine that has
  // dnf. Other paths are looked up as usual.
  host.exists = [](const fs::path& p) { return p != "/usr/bin/dnf" && fs::exists(p); };
  // The waits for the lock pass at once on the test's clock.
  test::TestClock clock;
  Updater installing({.clock = clock, .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()),
                      .telemetry = test::test_telemetry(), .host = std::move(host)});
  auto app = std::make_shared<shell::RecordingAppShell>();
  auto installed = installing.linux_install(app, rpm);
  ASSERT_TRUE(installed) << installed.error() << read_text(dir.path() / "log.txt");
  EXPECT_EQ(read_text(root / "usr/share/velk-tessaren-test/build"), "1.0.771\n");
  const std::string calls = read_text(dir.path() / "record");
  EXPECT_NE(calls.find("/usr/bin/rpm -U --replacepkgs --oldpackage " + rpm.string()), std::string::npos) << calls;
  // The mode lock2 gives two held locks, so the second wait is the last one logged.
  EXPECT_NE(read_text(dir.path() / "log.txt").find("waiting 10 s (2/30)"), std::string::npos);
  // Asks the private database itself, which shows that the package was registered there and not
  // only unpacked.
  auto queried = base::run({.argv = {"rpm", "--root", root.string(), "-q", "velk-tessaren-updater-test"}});
  ASSERT_TRUE(queried && queried->success());
  EXPECT_NE(queried->out.find("velk-tessaren-updater-test-1.0.771-3"), std::string::npos);
}

}  // namespace
}  // namespace td::updater
