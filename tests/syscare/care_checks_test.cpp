/*
 * Drives the system check, its notices and its repair actions through the control routes, with
 * small scripts in place of the host's tools. A test writes what a tool will print, posts to a
 * route, then compares the answer, the emitted td-system-care events and the arguments the scripts
 * were called with. What has been shown or put off is carried from one check to the next in
 * system-care.json, so the order of posts within a test matters. The last tests skip the routes
 * and call the state functions directly, with a time of their own where the outcome depends on it.
 */
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/json_file.h"
#include "control/dispatch_harness.h"
#include "shell/recording_app_shell.h"
#include "support/run_on_tasks.h"
#include "syscare/checks.h"
#include "syscare/conditions.h"
#include "syscare/system_care.h"
#include "syscare_test_support.h"

// The joined check and its notices, with the host's df, memory figures and package tools standing
// in from the test's own folder.

namespace td::syscare {
namespace {

using nlohmann::json;

// The routes have to be installed on this host before a test posts to them. The state file, its
// set-aside copy and the current conditions live outside the fixture, so SetUp clears them, or one
// test's dismissals would silence the next one's notices.
class CareChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    install_system_routes(host.care());
    // Removing a file that is not there is no error, and other failures land in this code instead
    // of throwing.
    std::error_code ignored;
    std::filesystem::remove(base::dirs_path_pub("system-care.json"), ignored);
    std::filesystem::remove(base::dirs_path_pub("system-care.json.bad"), ignored);
    replace_conditions({});
  }

  // A df that reports the root file system with `available` bytes free of 100 GB.
  void disk(std::uint64_t available) {
    // Used and capacity stay at 1 and 96% whatever is passed in, so a different outcome comes from
    // the size and available columns. Writing the program again replaces what the next check
    // reads.
    host.program(host.paths().df, "echo 'Filesystem 1-blocks Used Available Capacity Mounted on'\n"
                                  "echo '/dev/sda1 100000000000 1 " + std::to_string(available) + " 96% /'");
  }
  // Keeps the order of the list, so comparisons also pin the order in which conditions are
  // reported.
  std::vector<std::string> ids(const json& list) {
    std::vector<std::string> found;
    for (const json& condition : list) found.push_back(condition["id"]);
    return found;
  }
  std::vector<json> care_events() {
    std::vector<json> found;
    for (const auto& call : app->calls_of("emit")) {
      if (call.event == "td-system-care") found.push_back(call.payload);
    }
    return found;
  }

  test::StandInHost host;
  // Declared before the harness, which is built from it: members are initialised in this order.
  std::shared_ptr<shell::RecordingAppShell> app = std::make_shared<shell::RecordingAppShell>();
  test::DispatchHarness harness{app};
};

TEST_F(CareChecks, CheckNotifiesOncePerStateAndLaterSilences) {
  disk(4'900'000'000);
  host.file(host.paths().meminfo, "MemTotal: 3900000 kB\nSwapTotal: 0 kB\n");
  // One package gives an Inst and a Conf line, yet the title below says 1 update: Conf lines are
  // not counted.
  host.program(host.paths().apt_get, "echo 'Inst libfoo [1] (2 stable)'; echo 'Conf libfoo (2 stable)'");
  host.file(host.paths().apt_lists + "/fresh");
  const json first = harness.post("/system/care/check").json();
  EXPECT_EQ(ids(first["conditions"]), (std::vector<std::string>{"updates", "disk", "swap"}));
  const json& disk_condition = first["conditions"][1];
  EXPECT_EQ(disk_condition["key"], "disk|/:0");
  EXPECT_EQ(disk_condition["message"],
            "Space is running low: your system disk has 4.9 GB free of 100.0 GB. Tessaren and its workspace need room "
            "to keep working. Free up space removes Flatpak runtimes nothing uses any more.");
  EXPECT_EQ(disk_condition["actions"], json::parse(R"([{"id":"free-space","label":"Free up space","primary":true}])"));
  EXPECT_EQ(first["conditions"][0]["title"], "1 system update is ready");
  // ASSERT, not EXPECT: the next line indexes the first event, which must exist.
  ASSERT_EQ(care_events().size(), 1u);
  EXPECT_EQ(ids(care_events()[0]["fresh"]), (std::vector<std::string>{"updates", "disk", "swap"}));
  // The same states again: nothing fresh, all still pending.
  harness.post("/system/care/check");
  ASSERT_EQ(care_events().size(), 2u);
  EXPECT_EQ(care_events()[1]["fresh"], json::array());
  EXPECT_EQ(ids(care_events()[1]["pending"]), (std::vector<std::string>{"updates", "disk", "swap"}));
  // Later on the disk notice silences this state only.
  EXPECT_EQ(harness.post("/system/care/later", R"({"id":"disk"})").json(), json({{"id", "disk"}, {"ok", true}}));
  EXPECT_EQ(ids(harness.get("/system/care").json()["pending"]), (std::vector<std::string>{"updates", "swap"}));
  // 4.0 GB free still falls under the key disk|/:0 that was put off, so the smaller figure alone
  // brings no new notice.
  disk(4'000'000'000);
  harness.post("/system/care/check");
  EXPECT_EQ(ids(care_events().back()["fresh"]), (std::vector<std::string>{}));
  // 5.1 GB of 200 GB is more bytes but a smaller share, 2.55 % against 4 % before. The key becomes
  // disk|/:1, which the dismissal of disk|/:0 does not cover, so the notice is fresh again.
  host.program(host.paths().df, "echo header; echo '/dev/sda1 200000000000 1 5100000000 96% /'");
  harness.post("/system/care/check");
  EXPECT_EQ(ids(care_events().back()["fresh"]), (std::vector<std::string>{"disk"}));
  EXPECT_EQ(harness.get("/system/care").json()["conditions"][1]["key"], "disk|/:1");
  // The old dismissal is not erased: it stays in the file as disk|/:0 and simply no longer matches
  // the key now shown.
  const json state = base::read_json_file(base::dirs_path_pub("system-care.json")).value;
  EXPECT_EQ(state["shown"]["disk"], "disk|/:1");
  EXPECT_EQ(state["dismissed"]["disk"], "disk|/:0");
}

TEST_F(CareChecks, FreshQueryChecksWithoutNotifying) {
  disk(1'000'000'000);
  // With the disk usage viewer present, a second action joins free-space; the first test, which
  // sets up no viewer, gets free-space alone.
  host.program(host.paths().baobab);
  const json answer = harness.get("/system/care?x=1&fresh=1").json();
  EXPECT_EQ(ids(answer["conditions"]), (std::vector<std::string>{"disk"}));
  EXPECT_EQ(answer["conditions"][0]["actions"][1], json({{"id", "open-disk-usage"}, {"label", "See what uses space"}}));
  EXPECT_TRUE(care_events().empty());
  // SetUp removed the file, so finding it here would mean the query had recorded the conditions as
  // shown, and a later check would then stay silent about them.
  EXPECT_FALSE(std::filesystem::exists(base::dirs_path_pub("system-care.json")));
  // The viewer starts in a session of its own and outlives the answer.
  host.program(host.paths().setsid);
  EXPECT_EQ(harness.post("/system/care/open-disk-usage").json(), json({{"ok", true}}));
  EXPECT_EQ(host.calls(host.paths().setsid), std::vector<std::string>{"-f " + host.paths().baobab});
}

TEST_F(CareChecks, DiskPathsAreRootHomeAndMachines) {
  disk(50'000'000'000);
  // Copied into a string at once, because the setenv calls below may invalidate the pointer getenv
  // returns.
  const std::string home = std::getenv("HOME");
  // Runs the disk check by itself and returns the arguments of the latest df call, so each use
  // sees its own run.
  const auto df_args = [&] {
    (void)test::run_on_tasks(check_disk(host.care()));
    return host.calls(host.paths().df).back();
  };
  EXPECT_EQ(df_args(), "-P -B1 / " + home);
  // A home folder whose name is not text, or none at all, is checked as the root (the host restores HOME).
  ::setenv("HOME", "/home/\xff", 1);
  EXPECT_EQ(df_args(), "-P -B1 / /");
  ::unsetenv("HOME");
  EXPECT_EQ(df_args(), "-P -B1 / /");
  std::filesystem::create_directories(host.paths().machines_dir);
  // HOME is still unset here, hence the root twice; the machines folder is added once it exists.
  EXPECT_EQ(df_args(), "-P -B1 / / " + host.paths().machines_dir);
}

TEST_F(CareChecks, ActionsJudgeByTheirRecheck) {
  // free-space: flatpak removes runtimes, but the disk stays low.
  disk(1'000'000'000);
  host.program(host.paths().flatpak);
  const json freed = harness.post("/system/care/free-space").json();
  EXPECT_EQ(freed["ok"], false);
  EXPECT_EQ(freed["removed"], json({"unused Flatpak runtimes"}));
  EXPECT_EQ(freed["result"], "Space is still low. See what uses space to choose what to remove.");
  EXPECT_EQ(host.calls(host.paths().flatpak).front(), "uninstall --unused -y --noninteractive --user");
  // add-swap: the helper refuses for want of a password and the swap stays missing.
  host.file(host.paths().meminfo, "MemTotal: 3900000 kB\nSwapTotal: 0 kB\n");
  host.program(host.paths().sudo, "echo 'sudo: a password is required'; exit 1");
  // The answer follows the memory figures read afterwards, not the helper's exit status: SwapTotal
  // is still 0, so ok is false. Further down the same failing sudo gives ok true, because
  // SwapTotal has become 1950000 kB.
  const json swap = harness.post("/system/care/add-swap").json();
  EXPECT_EQ(swap["ok"], false);
  EXPECT_EQ(swap["_hints"]["note"], "Undo with: sudo /usr/libexec/velk-tessaren/tessaren-workspace --remove-swap");
  EXPECT_TRUE(swap["result"].get<std::string>().starts_with("Swap was not added: this needs an administrator account"));
  EXPECT_TRUE(host.calls(host.paths().sudo).back().ends_with(" --add-swap"));
  // The swap appears: the same action now reports it on, whatever the helper said.
  host.file(host.paths().meminfo, "MemTotal: 3900000 kB\nSwapTotal: 1950000 kB\n");
  EXPECT_EQ(harness.post("/system/care/add-swap").json()["ok"], true);
  // update-kicad while KiCad runs touches nothing.
  host.program(host.paths().flatpak, "[ \"$1\" = ps ] && echo '  org.kicad.KiCad  '\nexit 0");
  EXPECT_EQ(harness.post("/system/care/update-kicad").json()["error"],
            "KiCad is open. Close it, then click Update KiCad again (nothing you have open is touched).");
  // Without it running: the update's last three lines, newest first.
  host.program(host.paths().flatpak, "[ \"$1\" = update ] && printf 'a\\nb\\nc\\nd\\n'\nexit 0");
  // Of the four lines a, b, c, d the first is dropped and the rest are turned round: d | c | b.
  EXPECT_EQ(harness.post("/system/care/update-kicad").json(),
            json({{"detail", "d | c | b"}, {"ok", true}, {"result", "KiCad is up to date."}}));
  // The log also holds the earlier flatpak calls of this test, so the update is searched for
  // rather than expected at a fixed place.
  const auto calls = host.calls(host.paths().flatpak);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "update -y --noninteractive --user org.kicad.KiCad"), calls.end());
}

TEST_F(CareChecks, DamagedStateFileIsKeptAside) {
  const auto path = base::dirs_path_pub("system-care.json");
  std::filesystem::create_directories(path.parent_path());
  base::write_file_atomic(path, "{not json");
  EXPECT_EQ(read_state(), json::object());
  EXPECT_TRUE(std::filesystem::exists(path.string() + ".bad"));
  // SetUp left no current conditions, so there is no key to remember for updates and null is
  // stored. A null dismissal silences nothing, as the swap case in the next test shows.
  later("updates", base::system_clock());
  const json state = base::read_json_file(path).value;
  EXPECT_TRUE(state["dismissed"]["updates"].is_null());
}

// Times are in seconds and passed in, so the limits are tested to the second without waiting.
TEST(CareMemory, DismissalsAndForgetting) {
  const std::uint64_t now = 1'000'000;
  const json state = json::parse(R"({"dismissed":{"disk":"disk|/:0","updates":"updates","swap":null},
                                     "dismissed_at":{"updates":999000}})");
  // The disk dismissal has no time recorded and holds for as long as the key stays the same.
  EXPECT_TRUE(is_dismissed(state, "disk", "disk|/:0", now));
  EXPECT_FALSE(is_dismissed(state, "disk", "disk|/:1", now));
  EXPECT_FALSE(is_dismissed(state, "swap", "swap|none", now));
  EXPECT_TRUE(is_dismissed(state, "updates", "updates", now));
  // 259200 s is three days, and the dismissal has ended at exactly that age; at 1000 s, one line
  // up, it still holds.
  EXPECT_FALSE(is_dismissed(state, "updates", "updates", 999000 + 259200));
  EXPECT_TRUE(is_dismissed(state, "updates", "updates", 5));  // a clock set back counts as no time passed
  // A recorded time of 0 counts as no time at all. Taken literally, 1000000 s would have passed,
  // far beyond 259200, and the dismissal would be over.
  EXPECT_TRUE(is_dismissed(json::parse(R"({"dismissed":{"updates":"updates"},"dismissed_at":{"updates":0}})"),
                           "updates", "updates", now));

  json memory = json::parse(R"({"shown":{"disk":"k","swap":"s"},"dismissed":{"disk":"k"},"gone":{"swap":5}})");
  // Swap is present again, so its gone mark is dropped and its memory kept; disk is absent, so its
  // absence is timed from now.
  forget_cleared(memory, {json{{"id", "swap"}}}, now);
  EXPECT_EQ(memory["gone"], json({{"disk", now}}));
  // After 600 s of absence the disk is still remembered, so a condition that comes and goes is not
  // announced anew. At 1800 s, the limit itself, its shown, dismissed and gone entries go
  // together.
  forget_cleared(memory, {}, now + 600);
  EXPECT_TRUE(memory["shown"].contains("disk"));
  forget_cleared(memory, {}, now + 1800);
  EXPECT_FALSE(memory["shown"].contains("disk"));
  EXPECT_FALSE(memory["dismissed"].contains("disk"));
  EXPECT_FALSE(memory["gone"].contains("disk"));
}

}  // namespace
}  // namespace td::syscare
