#include "setup/cascade/virgin_reset.h"

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "setup/cascade/cascade.h"
#include "setup/setup.h"
#include "reset_machine.h"
#include "setup_fixture.h"
#include "core/workspace/exec/machine_queries.h"
#include "workspace/test_runner.h"
#include "support/test_telemetry.h"

namespace td::setup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::run_reset;
using testing::run_reset_wsl;

// Shared state for the probe, progress and screenshot tests, and the base of the reset tests.
// Handlers get queries that refer back to this object, so it has to stay alive while any of them
// can still run.
class VirginResetState : public testing::SetupTest {
 protected:
  // The control server's harness points APPDATA and the log at its own folder when it is first
  // made; this points them back at the test's.
  struct Home {
    // Must be constructed after the harness, or the harness would redirect both variables again.
    // Declared later in the same scope, it is also destroyed first, so the overrides unwind in
    // reverse order.
    explicit Home(const fs::path& root)
        : appdata("APPDATA", root.string()), log("TD_LOG_PATH", (root / "test.log").string()) {}
    td::test::ScopedEnv appdata;
    td::test::ScopedEnv log;
  };

  // Takes effect even for queries already handed out, because they read the stored answer when
  // they are called. A test can therefore change the registration after installing the routes.
  void answer_registered(std::expected<bool, std::string> answer) {
    std::lock_guard lock(registered_mutex_);
    registered_ = std::move(answer);
  }
  // Whether the machine is registered as answer_registered last said (at first: the helper is not
  // installed).
  workspace::MachineQueries queries() {
    workspace::MachineQueries q;
    // Captures the fixture and not the current answer. The lock covers the copy into the return
    // value, so a change made on another thread cannot tear it.
    q.registered = [this] {
      std::lock_guard lock(registered_mutex_);
      return registered_;
    };
    return q;
  }
  // The page commands' reach with these queries, on the production waits.
  CommandReach command_reach() {
    // Starts from the program's own pacing and replaces just the machine queries, so a page
    // command sees the test's registration answer and not the host's.
    CommandReach reach{.pacing = program_pacing(workspace::testing::system_waits(), workspace::testing::new_test_runner(base::system_clock()), td::test::test_telemetry())};
    reach.pacing.workspace.queries = queries();
    return reach;
  }

  std::mutex registered_mutex_;
  // Starts as an error and not as false: "could not tell" and "not registered" are different
  // answers, and the reset tests set the second one explicitly.
  std::expected<bool, std::string> registered_ = std::unexpected(std::string("the helper is not installed"));
  // What the panel's routes are handed; outlives them.
  const workspace::MachineQueries panel_queries_ = queries();
};

TEST_F(VirginResetState, ProbeRouteOnAFreshHome) {
  td::test::DispatchHarness harness;
  const Home home(root_);
  install_setup_panel_routes(panel_queries_);
  write("setup-state.txt", "never-run");
  write("replay-session.txt", "token");

  // The file holding "never-run" still gives install_state true, so the probe goes by the file
  // being there and not by what it says. The failed registration query shows up as container
  // false, not as a failed request.
  EXPECT_EQ(harness.get("/setup/virgin-probe").json(),
            json({{"ok", true}, {"install_state", true}, {"velk_token", true}, {"claude_token", false},
                  {"container", false}, {"container_name", "<NO_CONTAINER_BOUND>"}}));
  EXPECT_THAT(log_text(), ::testing::HasSubstr("[control] WARN: get_container_name() called with no binding"));

  // A bound, registered machine; the name is the first line of the trimmed text.
  write("container-name.txt", "  velk-box\nvelk-volume\n");
  // An empty object is enough for claude_token here. The reset is stricter about what it saves:
  // credentials without a token do not replace the backup.
  write("replay-claude-credentials.json", "{}");
  answer_registered(true);
  const json bound = harness.get("/setup/virgin-probe").json();
  EXPECT_EQ(bound["container"], true);
  EXPECT_EQ(bound["container_name"], "velk-box");
  EXPECT_EQ(bound["claude_token"], true);
  // The route leaves out the cached image; the virgin_probe command is the one that reports it.
  EXPECT_FALSE(bound.contains("tarball"));

  // Blank lines before the name do not hide it, blanks after it on its line stay (only the whole
  // text is trimmed); a file of white space alone binds nothing.
  const std::pair<const char*, const char*> files[] = {{"\n \r\n  velk-box \r\nvelk-volume\n", "velk-box "},
                                                       {"  velk-box \nvelk-volume", "velk-box "},
                                                       {"velk-box\r\n", "velk-box"},
                                                       {"velk-box\n", "velk-box"},
                                                       {"velk-box", "velk-box"},
                                                       {" \n\t\r\n", "<NO_CONTAINER_BOUND>"}};
  // First pair traced: trimming the whole text leaves "velk-box \r\nvelk-volume", and its first
  // line without the line ending is "velk-box ", blank included. In the last pair trimming leaves
  // nothing, so the placeholder name is returned.
  for (const auto& [text, name] : files) {
    write("container-name.txt", text);
    EXPECT_EQ(harness.get("/setup/virgin-probe").json()["container_name"], name) << text;
  }
}

TEST_F(VirginResetState, ProbeCommandAddsTheCachedImage) {
  fs::create_directories(config() / "setup-steps.json");  // a folder counts: its metadata can be read
  const auto answer = answer_command(command_reach(), "virgin_probe", json::object(), app_);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // Compares the dumped text because that also pins the order of the keys, which comparing two
  // json objects would not. The command's answer has no "ok" key, unlike the route's.
  EXPECT_EQ(answer->dump(), R"({"install_state":true,"velk_token":false,"claude_token":false,"container":false,)"
                            R"("container_name":"<NO_CONTAINER_BOUND>","tarball":false})");
}

TEST_F(VirginResetState, ProgressRouteReadsTheRecord) {
  td::test::DispatchHarness harness;
  const Home home(root_);
  install_setup_panel_routes(panel_queries_);

  const json idle = {{"current_step", "idle"}, {"detail", ""}};
  EXPECT_EQ(harness.get("/virgin-reset-progress").json(), idle);
  write("virgin-reset-progress.json", "{not json");
  // A record that cannot be parsed reads the same as no record, so a damaged file shows the page
  // an idle reset and not an error.
  EXPECT_EQ(harness.get("/virgin-reset-progress").json(), idle);

  // Writes through the real progress writer, so this checks that writer and route agree on the
  // format, including the non-ASCII ellipsis in the detail.
  virgin_progress("backup", "Saving a copy of your workspace files to /x…", base::system_clock());
  const json record = harness.get("/virgin-reset-progress").json();
  EXPECT_EQ(record["current_step"], "backup");
  EXPECT_EQ(record["detail"], "Saving a copy of your workspace files to /x…");
  EXPECT_TRUE(record["ts"].is_number_integer());
  EXPECT_FALSE(record.contains("ok"));
}

TEST_F(VirginResetState, ScreenshotModeRoute) {
  td::test::DispatchHarness harness;
  const Home home(root_);
  install_setup_panel_routes(panel_queries_);
  const fs::path shots = config() / "setup-shots";
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(shots / "kept-folder");
  fs::create_directories(elsewhere);
  write("setup-shots/01_ensure-workspace_done.png", "png");
  td::test::spit(elsewhere / "precious", "x");
  // The link points outside the shots folder, so a clean-up that followed links would be caught by
  // the loss of "precious".
  fs::create_symlink(elsewhere / "precious", shots / "link");

  EXPECT_EQ(harness.get("/setup/screenshot-mode").json(), json({{"ok", true}, {"screenshot_mode", false}}));
  const json on = harness.post("/setup/screenshot-mode", R"({"enabled":true})").json();
  EXPECT_EQ(on["ok"], true);
  EXPECT_EQ(on["screenshot_mode"], true);
  EXPECT_EQ(on["_hints"]["related"], json({"/setup/run-all", "/setup/virgin-reset", "/setup/run-step"}));
  // The mode is kept as a flag file, so later requests and screenshot_mode_on() read the same
  // state. Switching it on also clears the earlier shots.
  EXPECT_EQ(read("screenshot-mode.flag"), "1");
  EXPECT_FALSE(fs::exists(shots / "01_ensure-workspace_done.png"));
  // Only regular files go: a folder and a link stay, and what the link names is untouched.
  EXPECT_TRUE(fs::is_directory(shots / "kept-folder"));
  EXPECT_TRUE(fs::is_symlink(shots / "link"));
  EXPECT_EQ(td::test::slurp(elsewhere / "precious"), "x");
  EXPECT_TRUE(screenshot_mode_on());
  EXPECT_EQ(harness.get("/setup/screenshot-mode").json()["screenshot_mode"], true);
  EXPECT_THAT(log_text(), ::testing::HasSubstr("[control] screenshot-mode set to true"));

  // Anything but the boolean true switches it off; off twice is no error.
  for (const char* body : {R"({"enabled":false})", R"({"enabled":"true"})", "{}"}) {
    // The string "true" and a missing key both count as off. From the second body on the flag is
    // already gone, which covers switching off twice.
    SCOPED_TRACE(body);
    EXPECT_EQ(harness.post("/setup/screenshot-mode", body).json()["screenshot_mode"], false);
    EXPECT_FALSE(exists("screenshot-mode.flag"));
  }
}

// The reset against a stand-in machine: what it calls, and what it leaves in the configuration folder.
class VirginReset : public VirginResetState {
 protected:
  // Points LOCALAPPDATA into the test's folder, where no profile folder exists until a test makes
  // one. That is why restart_required is false unless a test creates it.
  VirginReset() : local_("LOCALAPPDATA", (root_ / "local").string()) {
    answer_registered(true);
    // The blanks and the newline around the credentials are deliberate: the saved backup is
    // expected without them.
    machine_.credentials = std::string("  {\"claudeAiOauth\":{\"accessToken\":\"sk\"}}\n");
  }

  bool called(std::string_view prefix) const { return machine_.called(prefix); }
  // The recording machine, registered as answer_registered last said.
  testing::ResetReach reach() {
    // Takes the recording machine's reach but swaps in the fixture's queries, so answer_registered
    // decides what the reset believes about the machine.
    testing::ResetReach r = machine_.reach();
    r.queries = queries();
    return r;
  }

  td::test::ScopedEnv local_;
  testing::ResetMachine machine_{root_ / "backup"};
};

TEST_F(VirginReset, RefusedWithoutTheBooleanConfirmation) {
  // Only an object holding the boolean true confirms. The list covers a missing key, non-objects,
  // look-alike values such as "true" and 1, an explicit false, and null.
  for (const json& options : {json::object(), json("true"), json(1), json{{"confirmed_destructive", "true"}},
                              json{{"confirmed_destructive", 1}}, json{{"confirmed_destructive", false}}, json()}) {
    SCOPED_TRACE(options.dump());
    EXPECT_EQ(run_reset(app_, options, reach()), std::unexpected(std::string(
                                               "virgin_reset refused: missing confirmed_destructive:true")));
  }
  // The refusal comes before any effect: no event, no machine call and no progress record.
  EXPECT_TRUE(recorder_->calls().empty());
  EXPECT_TRUE(machine_.calls().empty());
  EXPECT_FALSE(exists("virgin-reset-progress.json"));
  EXPECT_FALSE(cascade_running());  // the lock went with the refusal
}

TEST_F(VirginReset, OptionCases) {
  // One row of options with the effects expected from it. The confirmation is not part of the row;
  // the loop adds it to each.
  struct Case {
    const char* name;
    json options;
    bool removes_machine;
    bool deletes_tarball;
    bool clears_steps;
    bool removes_session;
    bool keeps_claude_backup;
    bool copies_home;
  };
  // Shows the defaults and how odd values are read. In the second row "yes" is not a boolean, so
  // it counts as false, yet its presence stops image from being consulted and the image stays. A
  // non-boolean container falls back to its default, which removes the machine. Only an explicit
  // false keeps it.
  const std::vector<Case> cases = {
      {"confirmation only", json::object(), true, false, true, false, true, true},
      {"tarball not a boolean wins over image", {{"tarball", "yes"}, {"image", true}}, true, false, true, false, true, true},
      {"image alone", {{"image", true}}, true, true, true, false, true, true},
      {"container not a boolean", {{"container", "no"}}, true, false, true, false, true, true},
      {"machine kept", {{"container", false}, {"install_state", false}}, false, false, false, false, true, false},
      {"everything", {{"tarball", true}, {"velk_token", true}, {"claude_token", true}}, true, true, true, true, false, true},
      {"home discarded", {{"discard_home", true}}, true, false, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one machine and one folder, so recorded calls are dropped and the files
    // written again each time. Otherwise a deletion or a call from an earlier case would decide
    // this one.
    machine_.forget_calls();
    write_json("setup-steps-wsl.json", all_done());
    write("tessaren-session.txt", "session");
    write("replay-session.txt", "session");
    write("replay-claude-credentials.json", "old");
    json options = c.options;
    options["confirmed_destructive"] = true;

    const auto result = run_reset_wsl(app_, options, reach());

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(called("unregister"), c.removes_machine);
    EXPECT_EQ(called("delete-tarball"), c.deletes_tarball);
    EXPECT_EQ(exists("setup-steps-wsl.json"), !c.clears_steps);
    EXPECT_EQ(exists("tessaren-session.txt"), !c.removes_session);
    EXPECT_EQ(exists("replay-session.txt"), !c.removes_session);
    // The home is copied only when the machine is to be removed and discard_home is not set; a
    // kept machine needs no archive.
    EXPECT_EQ(called("export Velk-Workspace-home-reset-"), c.copies_home);
    if (c.keeps_claude_backup) {
      // The "old" content has been replaced by the machine's credentials, trimmed. This holds in
      // the machine-kept case too, so the backup does not depend on the removal.
      EXPECT_EQ(read("replay-claude-credentials.json"), R"({"claudeAiOauth":{"accessToken":"sk"}})");
      // The file holds a token, so just its owner may read or write it.
      EXPECT_EQ(fs::status(config() / "replay-claude-credentials.json").permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    } else {
      EXPECT_FALSE(exists("replay-claude-credentials.json"));
    }
    EXPECT_EQ(read_json("virgin-reset-progress.json")["current_step"], "complete");
    EXPECT_EQ((*result)["restart_required"], false);  // no profile folder
  }
  // Checked once after all the cases: none of them may have written the credentials to the log.
  EXPECT_THAT(log_text(), ::testing::Not(::testing::HasSubstr("accessToken")));
}

TEST_F(VirginReset, CredentialsWithoutATokenLeaveTheBackup) {
  write("replay-claude-credentials.json", "old");
  // Valid JSON but no token in it, so overwriting would lose the older backup for nothing.
  machine_.credentials = std::string("{}");
  ASSERT_TRUE(run_reset_wsl(app_, {{"confirmed_destructive", true}, {"container", false}}, reach()));
  EXPECT_EQ(read("replay-claude-credentials.json"), "old");
}

// A failed unregister does not end the reset: it still reaches "complete" and returns a value.
// Failing to save the home, by contrast, stops it.
TEST_F(VirginReset, UnregisterFailureIsReportedAndTheResetGoesOn) {
  machine_.unregister = std::unexpected(std::string("helper said no"));
  const auto result = run_reset_wsl(app_, {{"confirmed_destructive", true}}, reach());
  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(machine_.calls(), ::testing::Contains("forget"));
  EXPECT_EQ(read_json("virgin-reset-progress.json")["current_step"], "complete");
  EXPECT_THAT(emitted("setup-set-virgin-options"), ::testing::SizeIs(1));
}

TEST_F(VirginReset, MachineKeptWhenItsFilesCannotBeSaved) {
  // The export comes before terminate and unregister, so its failure leaves the machine intact.
  // The step file, the rebuild flag and the restart are checked as well, because a reset that
  // stopped here must not look half done on the next start.
  machine_.export_error = "exec refused";
  write_json("setup-steps-wsl.json", all_done());
  const auto result = run_reset(app_, {{"confirmed_destructive", true}}, reach());
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), ::testing::StartsWith("could not save a copy of your workspace files (exec refused)"));
  EXPECT_THAT(result.error(), ::testing::EndsWith("the workspace machine was NOT removed"));
  EXPECT_FALSE(called("terminate"));
  EXPECT_FALSE(called("unregister"));
  EXPECT_TRUE(exists("setup-steps-wsl.json"));
  EXPECT_FALSE(exists("wsl-rebuild-pending.flag"));
  EXPECT_TRUE(recorder_->calls_of("restart").empty());
  const json progress = read_json("virgin-reset-progress.json");
  EXPECT_EQ(progress["current_step"], "workspace");
  EXPECT_EQ(progress["detail"], "  ✗ " + result.error());
  EXPECT_TRUE(fs::is_empty(root_ / "backup"));  // no partial archive left behind
}

TEST_F(VirginReset, NoHomeCopyWhenThereIsSurelyNoMachine) {
  // A definite "not registered" skips the copy, since there is no home to save. Unregister is
  // still called.
  answer_registered(false);
  ASSERT_TRUE(run_reset_wsl(app_, {{"confirmed_destructive", true}}, reach()));
  EXPECT_FALSE(called("export"));
  EXPECT_TRUE(called("unregister"));
}

TEST_F(VirginReset, SessionsAndProfileAreQueuedOnce) {
  const fs::path profile = root_ / "local" / "dev.velk.tessaren" / "EBWebView";
  fs::create_directories(profile);
  const std::string session = (config() / "tessaren-session.txt").string();
  // Seeds the queue with one path the reset is going to add itself, to show that it is not listed
  // twice.
  write("pending-deletions.json", json({session}).dump());
  const json options = {{"confirmed_destructive", true}, {"velk_token", true}, {"container", false}};

  const auto result = run_reset_wsl(app_, options, reach());

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["restart_required"], true);
  // The seeded entry stays first, followed by the replay session and the profile folder. Neither
  // session file exists on disk in this test, so they are queued by path without regard to
  // presence.
  EXPECT_EQ(read_json("pending-deletions.json"),
            json({session, (config() / "replay-session.txt").string(), profile.string()}));

  // An unreadable queue is replaced and not treated as an error: the three paths are written
  // afresh.
  write("pending-deletions.json", "{broken");
  ASSERT_TRUE(run_reset_wsl(app_, options, reach()));
  EXPECT_EQ(read_json("pending-deletions.json").size(), 3u);
}

TEST_F(VirginReset, CommandMarksTheRebuildAndRestarts) {
  const auto result = run_reset(app_, {{"confirmed_destructive", true}}, reach());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read("wsl-rebuild-pending.flag"), "1");
  // The record stops at "restarting" and not "complete", with the rebuild flag left for after the
  // restart.
  EXPECT_EQ(read_json("virgin-reset-progress.json")["current_step"], "restarting");
  ASSERT_THAT(emitted("setup-virgin-completed"), ::testing::SizeIs(1));
  // restart_required is true here although there is no profile folder, unlike the result of
  // run_reset_wsl in the same situation.
  EXPECT_EQ(emitted("setup-virgin-completed")[0].payload, json({{"restart_required", true}, {"restarting", true}}));
  EXPECT_THAT(recorder_->calls_of("restart"), ::testing::SizeIs(1));
  EXPECT_FALSE(cascade_running());
  // The page's events in their order, before anything else.
  std::vector<std::string> events;
  for (const auto& call : recorder_->calls_of("emit")) events.push_back(call.event);
  EXPECT_THAT(events, ::testing::ElementsAre("setup-panel-show", "setup-show-virgin-reset", "setup-set-virgin-options",
                                             "setup-show-virgin-progress", "setup-virgin-completed"));
}

TEST_F(VirginReset, LockedWhileTheRunLockIsHeld) {
  // The lock lasts as long as this object, so it must stay in scope until the reset has been
  // tried. A second attempt fails even from the same test.
  auto hold = try_hold_run_lock();
  ASSERT_TRUE(hold.has_value());
  EXPECT_FALSE(try_hold_run_lock().has_value());
  EXPECT_EQ(run_reset(app_, {{"confirmed_destructive", true}}, reach()),
            std::unexpected(std::string("locked: setup steps are running")));
  // A locked reset tells the user with one warning toast and does not reach the machine.
  ASSERT_THAT(emitted("td-toast"), ::testing::SizeIs(1));
  EXPECT_EQ(emitted("td-toast")[0].payload["type"], "warning");
  EXPECT_TRUE(machine_.calls().empty());
}

}  // namespace
}  // namespace td::setup
