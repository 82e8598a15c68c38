/*
 * Drives the workspace's start-up checks against a fake helper and compares the lines they print.
 * A test first queues shell scripts as the helper's answers, numbered by call where the order
 * matters, then runs a check that writes to a line sink, and finally reads the collected text and
 * the recorded helper calls. The checks share state that lasts for the whole process, such as
 * whether the boot log was shown, so the fixture resets it around each test. The log summary is
 * tested as a plain function, and the editor settings seed runs in a real shell with a home
 * directory of its own.
 */
#include "workspace/image/boot_readiness.h"

#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_tools.h"
#include "handed_runner.h"
#include "runner_surroundings.h"
#include "core/workspace/exec/exec_gates.h"
#include "workspace/image/image_source.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/status_probe.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/image/scripts.h"

namespace td::workspace {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::WorkspaceEnv;

// A machine-less surrounding: the fake helper answers every management command.
class FakeHelperTest : public ::testing::Test {
 protected:
  // Resets before the test as well as after it, so the result does not depend on what ran earlier
  // in the process. With the boot log still marked as shown, a test that expects the log would
  // find none.
  void SetUp() override {
    testing::reset_workspace_state();
    reset_boot_log_shown();
    testing::no_editor_extension();
  }
  void TearDown() override {
    testing::reset_workspace_state();
    reset_boot_log_shown();
  }
  // Adds the line break that the checks leave out, so out_ can be compared as whole text. The sink
  // holds a pointer to the fixture and must not outlive it.
  BootLineSink sink() {
    return [this](const std::string& l) { out_ += l + "\n"; };
  }

  WorkspaceEnv env_;
  std::string out_;
  // What the boot wait, the default-user check and the image report run their commands through.
  ManagementRunner& runner_ = testing::new_quiet_runner();
};

using BootWait = FakeHelperTest;

// Three helper calls in all: the first wait asks for the state and then the journal, the second
// asks for the state alone because the log has already been shown.
TEST_F(BootWait, RunningAndDegradedCountAsBootedAndTheLogShowsOnce) {
  env_.respond("echo running", 1);
  env_.respond(
      "printf '%s\\n' '[ 0.1] h systemd[1]: Started a.service - A.' '' '[ 0.2] h systemd[1]: Failed to start "
      "b.service - B.' '[ 0.3] h systemd[1]: Failed to start a.service - A...   '",
      2);
  // systemctl leaves with a failure code for any state but running, so the printed word has to
  // decide here and not the exit code.
  env_.respond("echo degraded; exit 1", 3);
  ASSERT_TRUE(wait_distro_exec_ready(runner_, sink(), base::system_clock()));
  EXPECT_NE(out_.find("  ✓ the workspace started in "), std::string::npos);
  EXPECT_NE(out_.find("s (systemd: running)\n"), std::string::npos);
  // The failed units are sorted, not listed in log order: b failed before a. Unit a appears both
  // in the count of started services and in the list of failed ones, as the log has a line of each
  // kind for it.
  EXPECT_NE(out_.find("  ⚠ the workspace's own Linux started 1 services; these did not start: a.service, b.service"),
            std::string::npos);
  EXPECT_NE(out_.find("  ── systemd boot log ──\n    │ [ 0.1] h systemd[1]: Started a.service - A.\n    │ [ 0.2]"),
            std::string::npos);
  // The shown log loses trailing blanks but keeps the dots, while the summary strips the dots to
  // get the unit's name.
  EXPECT_NE(out_.find("A...\n  ── end boot log ──\n"), std::string::npos);

  out_.clear();
  ASSERT_TRUE(wait_distro_exec_ready(runner_, sink(), base::system_clock()));
  EXPECT_NE(out_.find("(systemd: degraded; one of its per-user services did not start, which the workspace does not need)"),
            std::string::npos);
  EXPECT_EQ(out_.find("boot log"), std::string::npos);
  auto calls = env_.helper_calls();
  ASSERT_EQ(calls.size(), 3u);
  // With --wait systemctl blocks until the boot has ended, so one call is enough and no polling is
  // needed.
  EXPECT_EQ(calls[0], "-d Velk-Workspace -u root -- systemctl is-system-running --wait");
  EXPECT_EQ(calls[1], "-d Velk-Workspace -u root -- journalctl -b --no-pager -o short-monotonic -n 150");
}

// Only a finished boot ("running", or "degraded" with a failed unit) is a boot. An error of the
// helper or of systemctl, a refusal of the runner, an empty answer or another state word says the
// machine did not boot, never "✓ the workspace started".
TEST_F(BootWait, AnswersThatAreNotAFinishedBootFail) {
  struct Case {
    std::string name;
    std::string script;
    // For the refused case the script would print "running". The wait must still fail, because the
    // runner turns the command away once the user has stopped the workspace.
    bool stopped_by_user = false;
  };
  const std::vector<Case> cases = {
      {"bus error", "echo 'Failed to connect to bus: No such file or directory' >&2; exit 1"},
      {"helper error", "echo 'tessaren-workspace: Velk-Workspace did not boot within 30 s' >&2; exit 1"},
      {"empty answer", "exit 0"},
      {"maintenance", "echo maintenance; exit 1"},
      {"offline", "echo offline; exit 1"},
      {"stopping", "echo stopping; exit 1"},
      {"refused by the runner", "echo running", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed case can leave gates and notes behind; without clearing them the next case could
    // fail for the wrong reason.
    reset_exec_gates();
    runner_.forget_notes();
    set_user_stopped(c.stopped_by_user);
    env_.respond(c.script);
    out_.clear();
    auto r = wait_distro_exec_ready(runner_, sink(), base::system_clock());
    // Cleared ahead of the assertion, which leaves the test at once when it fails and would skip
    // this line.
    set_user_stopped(false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("The workspace machine did not report a finished boot after ")) << r.error();
    EXPECT_NE(r.error().find("sudo machinectl terminate Velk-Workspace"), std::string::npos);
    // The error alone is not enough: no success line may have been printed on the way to it.
    EXPECT_EQ(out_.find("✓ the workspace started"), std::string::npos) << out_;
  }
  EXPECT_TRUE(booted_state_word("running"));
  EXPECT_TRUE(booted_state_word("degraded"));
  // The word must match exactly, including its case, so "Running" does not count.
  for (const char* word : {"", "starting", "initializing", "maintenance", "stopping", "offline", "unknown", "Running"}) {
    EXPECT_FALSE(booted_state_word(word)) << word;
  }
}

// The helper sleeps for 20 s against a boot limit of 1 s, so the limit ends the wait. This error
// differs from the one for a wrong answer: it says that systemd never finished, and advises
// removing the machine instead of terminating it.
TEST_F(BootWait, TimeOutGivesTheNeverFinishedError) {
  env_.respond("sleep 20", 1);
  BootWaitLimits limits;
  limits.boot = 1s;
  limits.journal = 2s;
  auto r = wait_distro_exec_ready(runner_, sink(), base::system_clock(), limits);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("The workspace machine started but systemd never finished starting (after "),
            std::string::npos);
  EXPECT_NE(r.error().find("run  sudo machinectl remove Velk-Workspace  and relaunch"), std::string::npos);
}

// Three answers, two lines. The velk user is confirmed, root brings a warning that quotes just the
// first line of the answer, and a failed command prints nothing.
TEST_F(BootWait, DefaultUserCheck) {
  env_.respond("echo 'uid=1001(velk) gid=1001(velk)'", 1);
  env_.respond("printf 'uid=0(root) gid=0(root)\\nmore\\n'", 2);
  env_.respond("exit 1", 3);
  pin_default_user_velk(runner_, sink());
  pin_default_user_velk(runner_, sink());
  pin_default_user_velk(runner_, sink());
  EXPECT_EQ(out_,
            "  ✓ verified default user is uid=1001(velk)\n"
            "  ⚠ default user still not velk after pin: uid=0(root) gid=0(root)\n");
  // No -u here, unlike the other calls: naming a user would report that user and not the default
  // one.
  EXPECT_EQ(env_.helper_calls()[0], "-d Velk-Workspace -- id");
  EXPECT_FALSE(since_wsl_install());
}

TEST_F(BootWait, TheBootLogSkipsBlankLinesAndKeepsIndentation) {
  env_.respond("echo running", 1);
  // Four lines go in and two come out. The empty line and the one made of blanks are dropped, the
  // carriage return and trailing blanks are cut, and the last line counts although no line break
  // ends it.
  env_.respond("printf '\\n  indented line   \\r\\n   \\nlast'", 2);
  ASSERT_TRUE(wait_distro_exec_ready(runner_, sink(), base::system_clock()));
  EXPECT_NE(out_.find("  ── systemd boot log ──\n    │   indented line\n    │ last\n  ── end boot log ──\n"),
            std::string::npos)
      << out_;
}

// The editor settings seed, run with a real python3 the way the machine gets it: the first-run
// values go into whatever settings the user has, and a file that is not a settings object is
// replaced.
TEST(EditorSettingsSeed, MergesTheFirstRunValuesIntoTheUsersSettings) {
  // These values win over the user's own: a theme of "Light" becomes the dark one, while keys the
  // seed does not name are kept.
  const nlohmann::json seeded = {{"workbench.colorTheme", "Default Dark Modern"},
                                 {"security.workspace.trust.enabled", false},
                                 {"security.workspace.trust.untrustedFiles", "open"},
                                 {"workbench.startupEditor", "none"},
                                 {"workbench.tips.enabled", false}};
  struct Case {
    const char* name;
    std::optional<std::string> before;
    // What must survive of the earlier file; the seeded values are laid over it below to give the
    // expected result.
    nlohmann::json kept;
  };
  const std::vector<Case> cases = {
      {"no settings yet", std::nullopt, nlohmann::json::object()},
      {"settings of the user's own",
       R"json({"editor.fontSize": 15, "workbench.colorTheme": "Light", "x": "$(touch y)"})json",
       {{"editor.fontSize", 15}, {"x", "$(touch y)"}}},
      {"a list instead of settings", "[1, 2]", nlohmann::json::object()},
      {"broken text", "{oops", nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/td-seed-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path home = tmpl;
    const auto settings = home / ".local/share/code-server/User/settings.json";
    // The folders are made only when there is a file to put in them, so the first case also proves
    // that the script creates the missing path itself.
    if (c.before) {
      std::filesystem::create_directories(settings.parent_path());
      testing::write_file(settings, *c.before);
    }
    // The script runs through bash as it does for the machine, with HOME pointed at the temporary
    // folder so that the real user's settings stay untouched.
    auto r = base::run({.argv = {"bash", "-c", expansion_proof(editor_settings_seed_script(), "python3 -")},
                        .env = {{"HOME", home.string()}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(r->out, "dark-seeded\n");
    nlohmann::json want = c.kept;
    want.update(seeded);
    // With exceptions turned off, broken text parses to a discarded value, which fails the
    // comparison instead of throwing.
    EXPECT_EQ(nlohmann::json::parse(testing::read_file(settings), nullptr, false), want);
    std::error_code ec;
    // Passing an error code keeps a failed clean-up from throwing and ending the test.
    std::filesystem::remove_all(home, ec);
  }
}

TEST(BootDiagnostics, Summary) {
  EXPECT_EQ(boot_log_summary(""),
            "  ✓ the workspace's own Linux started 0 services, none failed (its boot log is below; developer warnings in "
            "it are about the image, not this computer)");
  // Unit b fails twice but is named once, and the names are sorted. A unit's name is the part
  // before " - ".
  EXPECT_EQ(boot_log_summary("a systemd[1]: Failed to start b.service - B.\n"
                             "a systemd[1]: Failed to start a.service - A.\n"
                             "a systemd[1]: Failed to start b.service - B.\n"
                             "a systemd[1]: Started c.service - C.\n"),
            "  ⚠ the workspace's own Linux started 1 services; these did not start: a.service, b.service (its boot log "
            "is below)");
  // Without a " - " the whole description serves as the name. All full stops at its end come off,
  // so "Some description...." and "Some description." are one entry.
  EXPECT_EQ(boot_log_summary("x systemd[1]: Failed to start Some description....\n"
                             "x systemd[1]: Failed to start Some description.\n"
                             "x systemd[1]: Started y.\nx systemd[1]: Started z.\n"),
            "  ⚠ the workspace's own Linux started 2 services; these did not start: Some description (its boot log is "
            "below)");
  // Full stops come off the end of the line before the blanks do, so a stop followed by a blank stays.
  EXPECT_EQ(boot_log_summary("x systemd[1]: Failed to start  d.service. \n"),
            "  ⚠ the workspace's own Linux started 0 services; these did not start: d.service. (its boot log is below)");
}

using GoldenVersions = FakeHelperTest;

// A failed read of the version file is reported as "(absent)" and ends the report: with no tag
// there is nothing to compare with the expected one.
TEST_F(GoldenVersions, AbsentFileEndsAfterOneLine) {
  env_.respond("echo 'cat: no such file' >&2; exit 1");
  log_golden_versions(runner_, sink());
  EXPECT_EQ(count_of(out_, "\n"), 1u);
  EXPECT_NE(out_.find("  workspace image: (absent) (this Tessaren expects "), std::string::npos);
}

TEST_F(GoldenVersions, ExpectedTagIsOneLineAndAnotherCurrentTagIsNamed) {
  env_.respond("echo " + tarball_version(), 1);
  // The blanks around the tag must be trimmed, or it would show up in the compared text below.
  env_.respond("echo ' v99-next '", 2);
  log_golden_versions(runner_, sink());
  EXPECT_EQ(out_, fmt::format("  workspace image: {0} (this Tessaren expects {0})\n", tarball_version()));
  out_.clear();
  log_golden_versions(runner_, sink());
  // A tag that differs from the expected one but still counts as current gets a plain second line,
  // not the warning that v1 gets in the next test.
  EXPECT_EQ(out_, fmt::format("  workspace image: v99-next (this Tessaren expects {0})\n"
                              "  image v99-next is still current; {0} is used for new installs\n",
                              tarball_version()));
  EXPECT_EQ(env_.helper_calls()[0], "-d Velk-Workspace -u velk -- cat /etc/velk-golden-version");
}

TEST_F(GoldenVersions, OldImageWarns) {
  env_.respond("echo v1");
  log_golden_versions(runner_, sink());
  EXPECT_NE(out_.find("  ⚠ the workspace runs image 'v1' but this Tessaren expects '"), std::string::npos) << out_;
}

using Heartbeat = FakeHelperTest;

// The machine manager already knows the state, so a status query is answered from there. The
// single line printed names the machinectl query, and no "ok" line follows it.
TEST_F(Heartbeat, StatusAnsweredInProcessRunsNoHelper) {
  env_.machine_manager(true, "Velk-Workspace", "running");
  std::vector<std::string> lines;
  auto r = run_wsl_heartbeat([&](const std::string& l) { lines.push_back(l); }, {"--status"}, base::system_clock(), 45s);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "  $ machinectl show Velk-Workspace -p State");
  EXPECT_TRUE(env_.helper_calls().empty());
}

TEST_F(Heartbeat, SuccessEchoesAtMostTwentyLines) {
  // The half-second pause spans several beats of 100 ms, so a "still running" line appears before
  // any output. Each of the 30 lines is followed by an empty one, which must not use up the limit
  // of twenty.
  env_.respond("sleep 0.5; for i in $(seq 1 30); do echo \"line $i\"; echo; done");
  std::vector<std::string> lines;
  auto r = run_wsl_heartbeat([&](const std::string& l) { lines.push_back(l); }, {"--version"}, base::system_clock(), 10s, 100ms);
  ASSERT_TRUE(r) << r.error();
  // The least possible: the command, one beat, twenty echoed lines and the closing "ok" line make
  // 23. A slow run only adds beats.
  ASSERT_GE(lines.size(), 23u);
  EXPECT_EQ(lines.front().rfind("  $ ", 0), 0u);
  EXPECT_NE(lines[1].find("    … still running `"), std::string::npos);
  // One line in the log means the helper was started once; the beats report on that call and do
  // not repeat it.
  EXPECT_EQ(count_of(testing::read_file(env_.helper_dir() / "calls.log"), "\n"), 1u);
  size_t echoed = 0;
  for (const auto& l : lines) echoed += l.rfind("    | line ", 0) == 0;
  EXPECT_EQ(echoed, 20u);
  EXPECT_NE(lines.back().find("` ok ("), std::string::npos);
}

TEST_F(Heartbeat, FailuresAndTheLimit) {
  env_.respond("exit 1", 1);
  auto r = run_wsl_heartbeat([](const std::string&) {}, {"--version"}, base::system_clock(), 10s, 1s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("` exited Some(1) ("), std::string::npos) << r.error();
  // With nothing on the error stream the message says so, instead of ending in an empty detail.
  EXPECT_TRUE(r.error().ends_with("s): (no detail)"));

  // The detail is the first line of the error stream that is not blank, trimmed: the line of two
  // blanks is skipped and " first detail " loses its edges.
  env_.respond("echo '  ' >&2; echo ' first detail ' >&2; exit 3", 2);
  r = run_wsl_heartbeat([](const std::string&) {}, {"--version"}, base::system_clock(), 10s, 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with("s): first detail")) << r.error();

  // The helper sleeps far beyond the 1 s limit, so the call must end with the "did not respond"
  // error. With beats 200 ms apart, progress is logged before that happens.
  env_.respond("sleep 30", 3);
  std::string log;
  r = run_wsl_heartbeat([&](const std::string& l) { log += l + "\n"; }, {"--version"}, base::system_clock(), 1s, 200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with("` did not respond within 1s (the workspace helper is stuck)")) << r.error();
  EXPECT_NE(log.find("no response yet…"), std::string::npos);
}

}  // namespace
}  // namespace td::workspace
