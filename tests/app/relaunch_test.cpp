/*
 * Checks how the program arranges its own restart: it chooses the executable, then asks the user's
 * systemd manager under a first and a second unit name, and falls back to a detached shell through
 * setsid. The tests steer this through a RelaunchHost whose environment, paths and pid they set,
 * so each route can be made to fail by itself. A recorder script stands in for systemd-run and
 * leaves one file of arguments per call. The last two tests run real shells and real processes,
 * and therefore depend on time.
 */
#include "app/lifecycle/relaunch.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/child_process.h"
#include "base/text.h"
#include "shell/temp_dir.h"

namespace td::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_text;
using testing_support::TempDir;

const fs::path kFixtures = fs::path(TD_SOURCE_DIR) / "tests/fixtures/relaunch";

// A host on which the installed program does not exist, so the running executable is chosen unless
// a test changes that. The environment lookup owns its copy of the map and tells an unset variable
// (nullopt) from an empty one.
RelaunchHost host_with(std::map<std::string, std::string> env) {
  RelaunchHost host;
  host.env = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  host.installed_program = "/nonexistent/velk-tessaren";
  host.running_executable = "/opt/td/velk-tessaren";
  host.app_id = "dev.velk-tessaren.app";
  host.pid = 4242;
  return host;
}

std::vector<std::string> lines_of(const fs::path& file) {
  const std::string text = read_text(file);
  std::vector<std::string> out;
  for (auto line : base::split_lines(text)) out.emplace_back(line);
  return out;
}

// The condition is tested before the time, so one that already holds succeeds even with a limit of
// zero.
template <class Done>
bool await(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(Relaunch, ExecutableChoice) {
  TempDir dir;
  const fs::path installed = dir.path() / "velk-tessaren";
  // An empty file without execute permission is enough, because the choice only looks at whether
  // the path exists.
  std::ofstream(installed) << "";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool installed_exists;
    std::string running;
    std::string expected;
  };
  // The order of preference is APPIMAGE, then the installed program, then the running one. An
  // APPIMAGE that is empty or not valid UTF-8 is passed over. Linux appends " (deleted)" to the
  // path of a running file that was replaced, and the tail is removed as often as it occurs. A bad
  // byte in the running path becomes U+FFFD, and an empty result means that there is nothing to
  // start.
  const std::vector<Case> cases{
      {"an AppImage wins over the installed program", {{"APPIMAGE", "/home/u/Td.AppImage"}}, true, "/x/td",
       "/home/u/Td.AppImage"},
      {"an empty APPIMAGE is not one", {{"APPIMAGE", ""}}, true, "/x/td", installed.string()},
      {"an APPIMAGE that is not text is not one", {{"APPIMAGE", "/a/\xff"}}, false, "/x/td", "/x/td"},
      {"the installed program before the running one", {}, true, "/x/td", installed.string()},
      {"the running program, without its deleted tails", {}, false, "/x/td (deleted) (deleted)", "/x/td"},
      {"bad bytes of the running path are replaced", {}, false, "/x/t\xff", "/x/t\xEF\xBF\xBD"},
      {"nothing to relaunch", {}, false, "", ""},
  };
  for (const auto& c : cases) {
    auto host = host_with(c.env);
    host.installed_program = c.installed_exists ? installed.string() : (dir.path() / "absent").string();
    host.running_executable = c.running;
    EXPECT_EQ(relaunch_executable(host), c.expected) << c.name;
  }
  // A dangling link still counts as there, as any file type does.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "link");
  auto host = host_with({});
  host.installed_program = (dir.path() / "link").string();
  EXPECT_EQ(relaunch_executable(host), host.installed_program);
}

TEST(Relaunch, UnitNamesEscapeDashesOfTheIdentifier) {
  // Dashes separate the parts of such a unit name, so a dash inside the identifier is written as
  // systemd's escape \x2d. The second name does not contain the identifier at all.
  EXPECT_EQ(relaunch_unit_names("dev.velk-tessaren.app", 77),
            (std::vector<std::string>{"app-tessaren-dev.velk\\x2dtessaren.app@77.service",
                                      "velk-tessaren-restart-77"}));
  EXPECT_EQ(relaunch_unit_names("dev.velk.tessaren", 5)[0], "app-tessaren-dev.velk.tessaren@5.service");
}

TEST(Relaunch, SessionEnvironmentInTableOrderOnlyWithValues) {
  auto host = host_with({{"LANG", "C.UTF-8"},
                         {"DISPLAY", ":3"},
                         {"WAYLAND_DISPLAY", ""},
                         {"XAUTHORITY", "/x/\xfe"},
                         {"HOME", "/home/u"},
                         {"TD_VERSION_JSON_URL", "http://127.0.0.1:1/v.json"}});
  // Of six variables three remain: WAYLAND_DISPLAY is empty, XAUTHORITY is not valid UTF-8, and
  // HOME is not one of the variables handed on.
  EXPECT_EQ(relaunch_session_environment(host),
            (std::vector<std::pair<std::string, std::string>>{
                {"DISPLAY", ":3"}, {"LANG", "C.UTF-8"}, {"TD_VERSION_JSON_URL", "http://127.0.0.1:1/v.json"}}));
  EXPECT_TRUE(relaunch_session_environment(host_with({})).empty());
}

// A copy of the recorder in its own folder, with the exit statuses of its calls.
fs::path recorder_in(const TempDir& dir, const std::string& statuses) {
  // The statuses file holds one exit status per line, one for each expected call: "1\n0\n" refuses
  // the first unit name and accepts the second.
  const fs::path recorder = dir.path() / "systemd-run";
  fs::copy_file(kFixtures / "systemd_run_recorder.sh", recorder);
  std::ofstream(dir.path() / "statuses") << statuses;
  return recorder;
}

TEST(Relaunch, TheFirstUnitTheUserManagerTakesIsTheOneUsed) {
  TempDir dir;
  // The path holds spaces, a semicolon and a tilde, so it would fall apart if it were ever pasted
  // into the shell's text.
  auto host = host_with({{"DISPLAY", ":9"}, {"APPIMAGE", "/apps/Td; rm -rf ~.AppImage"}});
  host.systemd_run = recorder_in(dir, "0\n").string();
  ASSERT_TRUE(linux_relaunch_detached(host));
  // After -c and the script, "sh" becomes $0, the old pid $1 and the program $2. The path thus
  // arrives as one argument and is not parsed as shell code.
  EXPECT_EQ(lines_of(dir.path() / "call-1"),
            (std::vector<std::string>{"--user", "--collect", "--quiet", "-p", "OOMPolicy=continue", "--unit",
                                      "app-tessaren-dev.velk\\x2dtessaren.app@4242.service", "-E", "DISPLAY=:9",
                                      "/bin/sh", "-c", std::string(kRelaunchWaitScript), "sh", "4242",
                                      "/apps/Td; rm -rf ~.AppImage"}));
  // Once a call succeeds, the second name must not be tried, or the program would be started
  // twice.
  EXPECT_FALSE(fs::exists(dir.path() / "call-2"));
}

TEST(Relaunch, ARefusedUnitNameFallsToTheSecondWithoutSessionVariables) {
  TempDir dir;
  auto host = host_with({});
  host.systemd_run = recorder_in(dir, "1\n0\n").string();
  ASSERT_TRUE(linux_relaunch_detached(host));
  const auto second = lines_of(dir.path() / "call-2");
  // Guards the fixed index below: six options come before the unit name, which puts it at index 6.
  ASSERT_GT(second.size(), 7u);
  EXPECT_EQ(second[6], "velk-tessaren-restart-4242");
  EXPECT_EQ(std::count(second.begin(), second.end(), "-E"), 0);
  EXPECT_EQ(second.back(), "/opt/td/velk-tessaren");
}

TEST(Relaunch, NothingToStartArrangesNothing) {
  TempDir dir;
  auto host = host_with({});
  // With the installed program absent and no APPIMAGE set, clearing this leaves nothing to start.
  host.running_executable.clear();
  host.systemd_run = recorder_in(dir, "").string();
  host.setsid = (dir.path() / "no-setsid").string();
  EXPECT_FALSE(linux_relaunch_detached(host));
  // The missing executable is noticed before systemd-run is called at all, not after its failure.
  EXPECT_FALSE(fs::exists(dir.path() / "call-1"));
}

TEST(Relaunch, NeitherWayArrangedIsFalse) {
  TempDir dir;
  auto host = host_with({});
  host.systemd_run = recorder_in(dir, "1\n1\n").string();
  host.setsid = (dir.path() / "no-setsid").string();
  EXPECT_FALSE(linux_relaunch_detached(host));
  // The second call shows that both unit names were tried before the setsid route, whose program
  // does not exist, failed too.
  EXPECT_TRUE(fs::exists(dir.path() / "call-2"));
}

// Real setsid: the detached shell starts the program only once the old process has ended.
TEST(Relaunch, TheDetachedShellStartsTheProgramOnlyAfterTheOldProcessEnded) {
  TempDir dir;
  // The space in the name checks that the script quotes the path.
  const fs::path program = dir.path() / "started program";
  fs::copy_file(kFixtures / "started_program.sh", program);
  auto old = base::Child::spawn({.argv = {"sleep", "60"}, .stdout_mode = base::OutputMode::discard,
                                 .stderr_mode = base::OutputMode::discard});
  ASSERT_TRUE(old) << old.error();

  auto host = host_with({});
  host.running_executable = program.string();
  // A systemd-run that does not exist forces the setsid route, which here keeps the host's default
  // program.
  host.systemd_run = (dir.path() / "no-systemd-run").string();
  host.pid = old->pid();
  ASSERT_TRUE(linux_relaunch_detached(host));

  // The shell polls every 0.3 s: several polls pass while the old process lives.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(dir.path() / "started"));
  // The time is taken before the old process is ended. Taken afterwards, the measured wait could
  // come out shorter than the real one and fail the check of one second.
  const auto ended = std::chrono::steady_clock::now();
  old->end_group();
  ASSERT_TRUE(await([&] { return fs::exists(dir.path() / "started"); }, 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - ended, 1s);  // it waits one more second
  // The script records its argument count, so "0" shows that the pid and path meant for the shell
  // were not passed on.
  EXPECT_EQ(read_text(dir.path() / "started"), "0\n");      // started with no arguments
}


// The update's relaunch script under a real shell: a build that ends at once is started three
// times in all, one that stays up is started once and the script ends with it.
TEST(Relaunch, AfterAnUpdateTheNewBuildGetsThreeWatchedTries) {
  TempDir dir;
  struct Run {
    std::string name;
    std::string program;  // the new build: counts its starts in "<name>.starts"
  };
  // $0 is the program's own path, so each build counts its starts in a file beside itself. One
  // leaves at once with status 3, the other stays for 22 seconds and then ends normally.
  const std::vector<Run> runs = {
      {"ends", "#!/bin/sh\necho x >> \"$0.starts\"\nexit 3\n"},
      {"stays", "#!/bin/sh\necho x >> \"$0.starts\"\nsleep 22\n"},
  };
  // Both shells are started before either is waited for, so their running times overlap.
  std::vector<base::Child> shells;
  for (const auto& run : runs) {
    const fs::path program = dir.path() / run.name;
    // The temporary stream closes at the end of this statement. That must happen before the start,
    // because Linux refuses to execute a file that is still open for writing.
    std::ofstream(program) << run.program;
    fs::permissions(program, fs::perms::owner_all);
    // The old process is gone already: pid 2^22 + 1 is above every pid the kernel gives.
    auto shell = base::Child::spawn({.argv = {"/bin/sh", "-c", std::string(relaunch_watch_script()), "sh", "4194305",
                                              program.string()},
                                     .stdout_mode = base::OutputMode::discard,
                                     .stderr_mode = base::OutputMode::capture});
    ASSERT_TRUE(shell) << shell.error();
    shells.push_back(std::move(*shell));
  }
  auto starts = [&](const std::string& name) {
    return lines_of(dir.path() / (name + ".starts")).size();
  };
  const auto ends = shells[0].wait({.time_limit = 60s, .on_line = {}});
  ASSERT_TRUE(ends) << ends.error();
  // The status is the script's own 1 for giving up, not the build's 3.
  EXPECT_EQ(ends->exit_code, 1);
  EXPECT_EQ(starts("ends"), 3u);
  // A build that ends at once may still be seen alive by the first look, a second later gone.
  static const std::regex told(
      "velk-tessaren relaunch: the new build ended after [01]s \\(try 1\\), starting it again\n"
      "velk-tessaren relaunch: the new build ended after [01]s \\(try 2\\), starting it again\n");
  // Three starts give only two messages, since each one announces another start and nothing
  // follows the third.
  EXPECT_TRUE(std::regex_match(ends->err, told)) << ends->err;

  const auto stays = shells[1].wait({.time_limit = 60s, .on_line = {}});
  ASSERT_TRUE(stays) << stays.error();
  // A build that outlasts the watch and then ends normally is not started again: one start, status
  // 0 and nothing on the error output.
  EXPECT_EQ(stays->exit_code, 0);
  EXPECT_EQ(starts("stays"), 1u);
  EXPECT_EQ(stays->err, "");
}

}  // namespace
}  // namespace td::app
