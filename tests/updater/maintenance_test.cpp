// Start at login (the autostart entry, its marker and the policy), the About answer and the
// disk-reclaim commands.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "core/desktop/desktop.h"
#include "desktop/shell/launch_policy.h"
#include "health/recovery/disk_reclaim.h"
#include "shell/recording_app_shell.h"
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

// Sends the page's commands through the Updater to a real LaunchPolicy, which works on a private
// autostart folder and a private data folder. The hooks in parts_ join the two.
class StartAtLogin : public ::testing::Test {
 protected:
  // The answer has two layers. The outer one is empty when the name is not a maintenance command,
  // and the inner one holds either the result or an error. run expects both to be filled.
  json run(const char* name, const json& args) {
    auto answer = updater_.answer_maintenance_command(name, args, app_);
    EXPECT_TRUE(answer && *answer) << name;
    // A failed command gives a null json, which equals the nullptr the tests compare with. It is
    // the EXPECT above that tells such a failure from a real null answer.
    return answer && *answer ? **answer : json();
  }
  // The entry goes below XDG_CONFIG_HOME, while the marker and the policy go below APPDATA, so the
  // two folders are checked separately.
  fs::path autostart() const { return dir_.path() / "xdg" / "autostart"; }
  fs::path data() const { return dir_.path() / "config" / "tessaren-desktop"; }

  TempDir dir_;
  Updater updater_{{.clock = base::system_clock(), .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()),
                    .telemetry = test::test_telemetry()}};
  // The variables are set before policy_ is constructed and stay set while the tests run their
  // commands, which keeps the files out of the real user's folders.
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "config").string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_.path() / "xdg").string()};
  ScopedEnv log_{"TD_LOG_PATH", (dir_.path() / "log.txt").string()};
  std::shared_ptr<shell::RecordingAppShell> app_ = std::make_shared<shell::RecordingAppShell>();
  // The commands reach the desktop integration's start-at-login policy, as installed at start.
  test::TestClock clock_;
  // Takes clock_, which therefore has to be declared before it. The time stamps in the policy file
  // come from this clock, not from the system clock given to updater_.
  desktop::parts::LaunchPolicy policy_{desktop::parts::LaunchPolicy::bridge_app(clock_)};
  // Declared last and so destroyed first, while the policy_ that both hooks call through this
  // still exists.
  base::ScopedInstall<desktop::ShellParts> parts_{desktop::shell_parts(), [this](desktop::ShellParts& parts) {
                                                    parts.set_launch_on_boot_by_user = [this](bool on) { policy_.set_by_user(on); };
                                                    parts.launch_on_boot_sync = [this](bool stored) { return policy_.sync(stored); };
                                                  }};
};

TEST_F(StartAtLogin, TheUsersChoiceWritesAValidEntryAndRemovesIt) {
  // A path the Exec line must quote: a blank, a dollar sign and a double quotation mark.
  const fs::path program = dir_.path() / "my apps" / "Tess$aren \"new\".AppImage";
  // With APPIMAGE set, the entry starts this path and not the test program.
  ScopedEnv appimage{"APPIMAGE", program.string()};
  fs::create_directories(autostart());
  // An entry under the older file name is put in place first. Left beside the new one, it would be
  // a second autostart entry for the same program.
  std::ofstream(autostart() / "velk-tessaren.desktop") << "[Desktop Entry]\n";
  EXPECT_EQ(run("set_launch_on_boot", {{"enabled", true}}), nullptr);
  const fs::path entry = autostart() / "dev.velk.tessaren.desktop";
  const std::string text = read_text(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Velk Tessaren\n"
                               "Comment=Start Velk Tessaren at login\nExec=\""))
      << text;
  // Two layers of escaping meet here. Inside a quoted Exec argument the dollar sign and the
  // quotation mark take a backslash, and the desktop file's string rules then double that
  // backslash. So $ becomes \$ and is written as \\$.
  EXPECT_NE(text.find(R"(Tess\\$aren \\"new\\".AppImage")"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("Icon=velk-tessaren\nTerminal=false\nX-GNOME-Autostart-enabled=true\n")) << text;
  // The validator is a second opinion on the whole entry, beyond the pieces compared above. The
  // test needs the program to be installed.
  auto checked = base::run({.argv = {"desktop-file-validate", entry.string()}});
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->success()) << checked->out << checked->err;
  EXPECT_FALSE(fs::exists(autostart() / "velk-tessaren.desktop")) << "the older entry goes";
  // The marker holds a single character, 1 or 0. The policy file next to it keeps who decided and
  // what holds now.
  EXPECT_EQ(read_text(data() / "launch-on-boot"), "1");
  const json policy = json::parse(read_text(data() / "launch-on-boot-policy.json"));
  EXPECT_EQ(policy["user_choice"], true);
  EXPECT_EQ(policy["effective"], true);

  EXPECT_EQ(run("set_launch_on_boot", {{"enabled", false}}), nullptr);
  EXPECT_FALSE(fs::exists(entry));
  // Turning it off writes 0 and does not delete the marker, so a choice of off differs from no
  // choice yet.
  EXPECT_EQ(read_text(data() / "launch-on-boot"), "0");
  EXPECT_NE(read_text(dir_.path() / "log.txt").find("[autostart] disabled: removed " + entry.string()), std::string::npos);

  // A path with a line break writes no entry.
  ScopedEnv broken{"APPIMAGE", (dir_.path() / "two\nlines").string()};
  // The entry has one key per line, so a line break in the path would start a new line of its own
  // in the file. The command still answers null: the failure is told only in the log, and no entry
  // is left behind.
  EXPECT_EQ(run("set_launch_on_boot", {{"enabled", true}}), nullptr);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_NE(read_text(dir_.path() / "log.txt").find("[autostart] could not write " + entry.string() + ": "),
            std::string::npos);
}

TEST_F(StartAtLogin, TheUsersChoiceIsStampedInUtcWithTheFractionItNeeds) {
  using std::chrono::nanoseconds;
  // This count of milliseconds is the start of 2026 in UTC, a whole second, so the fraction in
  // each stamp comes only from the offset added to it.
  const base::WallTime second = base::WallTime(std::chrono::milliseconds(1'767'225'600'000));
  // The fraction is left out or has three, six or nine digits, the shortest that loses nothing.
  // 250,000,000 ns fit in three digits as .250, 1,500,000 ns are 1.5 ms and need six, and 7 ns
  // need nine.
  const std::pair<nanoseconds, const char*> stamps[] = {
      {nanoseconds(0), "2026-01-01T00:00:00+00:00"},
      {nanoseconds(250'000'000), "2026-01-01T00:00:00.250+00:00"},
      {nanoseconds(1'500'000), "2026-01-01T00:00:00.001500+00:00"},
      {nanoseconds(7), "2026-01-01T00:00:00.000000007+00:00"},
  };
  for (const auto& [after, text] : stamps) {
    // Each time is counted from the same second, so the offsets do not add up. The cast turns
    // nanoseconds into the tick of WallTime.
    clock_.set_wall(second + std::chrono::duration_cast<base::WallTime::duration>(after));
    // The choice is off each time, yet the stamp has to change, so a repeated choice is stamped
    // again.
    EXPECT_EQ(run("set_launch_on_boot", {{"enabled", false}}), nullptr);
    EXPECT_EQ(json::parse(read_text(data() / "launch-on-boot-policy.json"))["user_at"], text);
  }
}

TEST_F(StartAtLogin, TheSyncTakesOverThePagesValueOnceAndNamesTheSource) {
  // Nothing is stored yet, so the page's false is only the default and not a choice by the user.
  // The marker is written all the same.
  EXPECT_EQ(run("launch_on_boot_sync", {{"stored", false}}), (json{{"enabled", false}, {"note", ""}, {"source", "default"}}));
  EXPECT_EQ(read_text(data() / "launch-on-boot"), "0");
  // A stored true is taken over as the user's own choice and also writes the autostart entry.
  EXPECT_EQ(run("launch_on_boot_sync", {{"stored", true}}), (json{{"enabled", true}, {"note", ""}, {"source", "user"}}));
  // The page sends only a yes or no, without the time of the choice, so the stamp is a fixed
  // phrase. Code that reads user_at cannot rely on it being a date.
  EXPECT_EQ(json::parse(read_text(data() / "launch-on-boot-policy.json"))["user_at"], "before the mesh policy");
  EXPECT_TRUE(fs::exists(autostart() / "dev.velk.tessaren.desktop"));

  // Replaces the whole policy file, so the user's choice from above is gone and only the automatic
  // one remains.
  std::ofstream(data() / "launch-on-boot-policy.json") << R"({"auto_on":true,"auto_at":"2026-03-01T10:00:00+00:00"})";
  // The page's false no longer counts: the automatic choice keeps it enabled and is named as the
  // source. The note shows only the date part of auto_at.
  EXPECT_EQ(run("launch_on_boot_sync", {{"stored", false}}),
            (json{{"enabled", true},
                  {"note",
                   "Turned on automatically on 2026-03-01 because this computer joined your Velk mesh, so your other "
                   "machines can reach it."},
                  {"source", "mesh"}}));
}

TEST(AboutInfo, NamesTheBuildItsPackageAndTheBridge) {
  TempDir dir;
  // An empty home folder keeps a real installation of the person running the tests out of the
  // answer.
  ScopedEnv home{"HOME", dir.path().string()};
  InstallHost unknown = system_install_host();
  // Fixing the kind makes the null package expected below independent of how the test machine is
  // set up.
  unknown.kind = [] { return LinuxKind::Unknown; };
  Updater updater(
      {.clock = base::system_clock(), .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()),
       .telemetry = test::test_telemetry(), .host = std::move(unknown)});
  auto app = std::make_shared<shell::RecordingAppShell>();
  auto answer = updater.answer_maintenance_command("get_about_info", json::object(), app);
  ASSERT_TRUE(answer && *answer);
  const json about = **answer;
  // The version is spelled out, so this line has to move together with the version of the program.
  EXPECT_EQ(about["td"]["version"], "1.0.770");
  EXPECT_EQ(about["td"]["package"], nullptr);
  // These two depend on the state the program was built from, so only their types are checked.
  EXPECT_TRUE(about["td"]["build_epoch"].is_string());
  EXPECT_TRUE(about["td"]["dirty"].is_boolean());
  EXPECT_EQ(about["td"]["signed"], false);
  EXPECT_EQ(about["vd"]["path"], nullptr);
  for (const char* link : {"td_repo", "td_wiki_v1", "td_wiki_v2", "vd_repo", "vd_wiki_v1", "vd_wiki_v2"}) {
    EXPECT_TRUE(about["links"][link].is_string()) << link;
  }
  // The outer layer is empty here, which is not an error: it tells the caller that the command
  // belongs to someone else.
  EXPECT_FALSE(updater.answer_maintenance_command("updater_get_status", json::object(), app)) << "not one of these";
}

// The page's disk-reclaim commands read and drive the job the updater is handed; without one
// they say so instead of reaching a job of their own.
TEST(DiskReclaimCommands, ReachTheJobTheUpdaterIsHanded) {
  TempDir dir;
  test::TestClock clock;
  std::vector<std::string> root_commands;
  std::vector<std::string> user_commands;
  health::DiskReclaim reclaim({.clock = clock,
                               .temp_dir = dir.path(),
                               .powershell = [](const std::string&) -> std::expected<std::string, std::string> {
                                 return std::unexpected(std::string("no PowerShell here"));
                               },
                               .root_exec = [&](const std::string& command) -> std::expected<std::string, std::string> {
                                 root_commands.push_back(command);
                                 return std::string("\nrw\n");
                               },
                               .user_exec = [&](const std::string& command) -> std::expected<std::string, std::string> {
                                 user_commands.push_back(command);
                                 // Ends with a line break as the output of a real command does,
                                 // and has to be read as the number 4096 all the same.
                                 return std::string("4096\n");
                               }});
  // The updater gets a pointer to the job, so reclaim is declared first and outlives it.
  Updater updater({.clock = clock, .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()),
                   .telemetry = test::test_telemetry(), .disk_reclaim = &reclaim});
  auto app = std::make_shared<shell::RecordingAppShell>();
  auto command = [&](const char* name, const json& args) {
    return updater.answer_maintenance_command(name, args, app);
  };

  auto estimate = command("disk_reclaim_estimate", json::object());
  ASSERT_TRUE(estimate && *estimate);
  EXPECT_EQ((**estimate)["used_bytes"], 4096);
  // The estimate takes exactly one command with the user's rights. The check after it makes sure
  // that a mere look at the disk does not ask for root.
  EXPECT_EQ(user_commands, std::vector<std::string>{"df -B1 --output=used / | tail -1"});
  EXPECT_TRUE(root_commands.empty());

  // The job is started directly, not by a command. The status read next therefore shows that the
  // updater looks at this very object.
  ASSERT_TRUE(reclaim.begin());
  reclaim.set_step("compact", "running", "");
  auto status = command("disk_reclaim_status", json::object());
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((**status)["running"], true);
  EXPECT_EQ((**status)["step"], "compact");

  // The start command is known, so the outer layer is filled and the inner one holds the error. On
  // Linux it is refused for that reason even though a job is marked as running.
  auto started = command("disk_reclaim_start", json::object());
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  EXPECT_TRUE(started->error().starts_with("Nothing to reclaim on Linux: ")) << started->error();
  // Zero means that no answer has been given, and the refused start must not change that.
  EXPECT_EQ(reclaim.decision(), 0);
  // A shutdown is stored as 1 and a no as 2, which keeps a no apart from the 0 of no answer. The
  // second round overwrites the first.
  for (const auto& [shutdown, stored] : {std::pair{true, 1}, std::pair{false, 2}}) {
    auto answered = command("disk_reclaim_answer", {{"shutdown", shutdown}});
    ASSERT_TRUE(answered && *answered);
    EXPECT_EQ(**answered, nullptr);
    EXPECT_EQ(reclaim.decision(), stored) << "the later answer is the one stored";
  }

  // Built without a job. The four commands must still be recognised and answer with an error, so
  // that the page is not told that they are unknown.
  Updater without({.clock = clock, .waits = workspace::testing::system_waits(), .runner = workspace::testing::new_test_runner(base::system_clock()), .telemetry = test::test_telemetry()});
  for (const char* name : {"disk_reclaim_estimate", "disk_reclaim_start", "disk_reclaim_status", "disk_reclaim_answer"}) {
    auto answer = without.answer_maintenance_command(name, json::object(), app);
    ASSERT_TRUE(answer) << name;
    ASSERT_FALSE(*answer) << name;
    EXPECT_EQ(answer->error(), "there is no disk reclaim in this program") << name;
  }
}

}  // namespace
}  // namespace td::updater
