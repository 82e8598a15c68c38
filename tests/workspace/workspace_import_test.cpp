/*
 * Drives the import of the workspace image, with its retries and recovery, and the removal of the
 * machine, against a fake helper whose replies are shell snippets. A test sets those replies, runs
 * the operation, and then checks three traces: the progress text, the helper's call log and the
 * waits noted by the clock. The fixture resets the process-wide workspace state before and after
 * each test, and the tests that go through several scenarios also reset the machine queries
 * between some of them. Two groups of checks cover the error classifiers and the removal on its
 * own.
 */
#include "workspace/image/workspace_import.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_tools.h"
#include "noting_clock.h"
#include "runner_surroundings.h"
#include "base/clock.h"
#include "base/slot.h"
#include "core/telemetry/telemetry.h"
#include "workspace/image/boot_readiness.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"

namespace td::workspace {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::NotingClock;
using testing::WorkspaceEnv;

class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_workspace_state();
    runner_ = &testing::quiet_own_runner();
    // A short tick makes progress lines appear within an import of less than half a second.
    timing_.progress_tick = 100ms;
    tarball_ = env_.root() / "image.tar.gz";
    // This is 3,145,733 bytes; the five bytes above three full megabytes must not show in the "3
    // MB" of the progress text.
    testing::write_file(tarball_, std::string(3 * 1'048'576 + 5, 'x'));
    install_dir_ = env_.root() / "install";
    // Planted so that a successful import can be seen to clear it; the first test expects an empty
    // string.
    set_last_import_raw("earlier failure");
  }
  void TearDown() override {
    testing::reset_workspace_state();
    set_last_import_raw({});
  }
  // The fake helper's answers by command: the machine list, the import, the exec check, the
  // helper status and the removal.
  void helper(const std::string& list, const std::string& import, const std::string& exec,
              const std::string& status = "exit 0", const std::string& unregister = "exit 0") {
    // The first argument picks the reply. A command without a branch, such as --terminate, falls
    // through the case and exits 0, so it succeeds silently but still lands in the call log.
    env_.respond(fmt::format("case \"$1\" in\n -l) {} ;;\n --import) {} ;;\n -d) {} ;;\n --status) {} ;;\n"
                             " --unregister) {} ;;\nesac\n",
                             list, import, exec, status, unregister));
  }
  std::expected<void, std::string> run() {
    // Each reported line gets a newline of its own, so counting newlines in out_ counts the lines.
    // The clock, runner and install age are handed over at this point, so a test must replace
    // since_install_ before calling run.
    return import_distro_with_recovery(install_dir_, tarball_, [this](const std::string& l) { out_ += l + "\n"; },
                                       {.clock = clock_, .runner = *runner_, .since_install = since_install_}, timing_);
  }
  size_t calls_starting(const std::string& prefix) {
    size_t n = 0;
    for (const auto& c : env_.helper_calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  // The test's own runner, handed to what it builds: made in SetUp, after the workspace state is reset.
  ManagementRunner* runner_ = nullptr;
  WorkspaceEnv env_;
  NotingClock clock_;
  ImportTiming timing_;
  // Starts out as the real query; a test may swap in a fixed age to act as if the platform had
  // just been installed.
  std::function<std::optional<base::Duration>()> since_install_ = since_wsl_install;
  std::filesystem::path tarball_;
  std::filesystem::path install_dir_;
  std::string out_;
};

TEST_F(Import, FirstAttemptSucceeds) {
  // The import lasts 0.4 s against a tick of 100 ms, so at least one progress line is due before
  // it ends.
  helper("exit 0", "sleep 0.4; echo 'The operation completed successfully.'", "exit 0");
  ASSERT_TRUE(run());
  EXPECT_GE(count_of(out_, "    … extracting rootfs into the workspace machine, "), 1u);
  EXPECT_NE(out_.find(" image (3 MB SHA-verified tarball) ("), std::string::npos) << out_;
  // Every line but one must be a progress line; the odd one out is the line that gives the image
  // size.
  EXPECT_EQ(count_of(out_, "\n"), count_of(out_, "extracting rootfs") + 1);
  EXPECT_EQ(last_import_raw(), "");
  auto calls = env_.helper_calls();
  // One helper call comes before the import, so the import is at index 1. The exec check follows
  // at index 2: a clean exit from the import is not taken as proof that the machine works.
  EXPECT_EQ(calls[1], fmt::format("--import Velk-Workspace {} {} --version 2", install_dir_.string(), tarball_.string()));
  EXPECT_EQ(calls[2], "-d Velk-Workspace --exec /bin/true");
}

TEST_F(Import, SpuriousImportErrorWithAWorkingMachineIsSuccess) {
  // The import exits 1, but the exec check passes, and the exec check has the last word. Nothing
  // may be unregistered on this path.
  helper("echo Velk-Workspace", "echo 'tessaren-workspace: A distribution with the supplied name already exists.' >&2; exit 1",
         "exit 0");
  ASSERT_TRUE(run());
  EXPECT_NE(out_.find("  ✓ import reported an error but the workspace machine is exec-able, treating as success"),
            std::string::npos);
  EXPECT_EQ(calls_starting("--unregister"), 0u);
}

TEST_F(Import, MachineThatNeverRunsFailsAfterFourAttempts) {
  // The reverse case: the import claims success each time and the exec check refuses it. The
  // listing is empty at the start, so the retries are allowed to clear what the import left
  // behind.
  helper("exit 0", "echo ok", "echo 'no init' >&2; exit 1");
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "workspace import failed after 4 attempts: import reported success but the workspace machine is not exec-able");
  EXPECT_EQ(calls_starting("--import"), 4u);
  // Three removals for four attempts, because clearing happens between attempts and not after the
  // last one.
  EXPECT_EQ(calls_starting("--unregister"), 3u);
  EXPECT_EQ(count_of(out_, "  ⚠ import attempt "), 4u);
  EXPECT_EQ(count_of(out_, "cleared a stale workspace entry"), 3u);
  EXPECT_EQ(out_.find("answering again"), std::string::npos);
  // The machine is stopped once, on the way to the last attempt.
  auto calls = env_.helper_calls();
  ASSERT_EQ(calls_starting("--terminate"), 1u);
  // Walks the log in order and counts imports up to the stop, which must come after the third and
  // so before the fourth.
  size_t imports = 0;
  for (const auto& c : calls) {
    if (c.starts_with("--import")) ++imports;
    if (c.starts_with("--terminate")) {
      EXPECT_EQ(imports, 3u);
    }
  }
}

// A machine that was there before the import belongs to the user: the retries never remove it.
TEST_F(Import, PreExistingMachineIsNeverUnregistered) {
  // The second listing fails instead of naming the machine. Not knowing must be treated like
  // finding it, or a retry could delete a user's machine.
  for (const std::string list : {"echo Velk-Workspace", "echo 'list failed' >&2; exit 1"}) {
    SCOPED_TRACE(list);
    // Both passes share one fixture, so the queries, the call log and the output start over;
    // otherwise the counts would include the calls of the first pass.
    reset_machine_queries();
    testing::write_file(env_.helper_dir() / "calls.log", "");
    helper(list, "printf 'tessaren-workspace: first line\\nsecond line\\n' >&2; exit 1", "exit 1");
    out_.clear();
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("workspace import failed after 4 attempts: "));
    // The second line of the helper's message must survive in the returned error and in the raw
    // record, while the short attempt line in the output must not open with it.
    EXPECT_NE(r.error().find("second line"), std::string::npos);
    EXPECT_NE(last_import_raw().find("second line"), std::string::npos);
    EXPECT_NE(out_.find("  ⚠ import attempt 1/4 failed: "), std::string::npos);
    EXPECT_EQ(out_.find("failed: second line"), std::string::npos);
    EXPECT_EQ(calls_starting("--unregister"), 0u);
  }
}

TEST_F(Import, MissingVirtualizationStopsAtOnce) {
  // The message mixes upper and lower case, and must still be recognised as a virtualization
  // error. Without a recent platform install there is nothing to wait for, so one attempt is all.
  helper("exit 0", "echo 'Please enable VIRTUALIZATION is not Enabled in BIOS' >&2; exit 1", "exit 1");
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "wsl-virtualization-unavailable: " + virtualization_help_message());
  EXPECT_EQ(calls_starting("--import"), 1u);
  EXPECT_NE(out_.find("  ✗ hardware virtualization is UNAVAILABLE"), std::string::npos);
}

TEST_F(Import, HelperThatNeverAnswersIsWaitedForBounded) {
  // The status command fails throughout, so each wait runs to its limit. The removal fails as
  // well, but with a message that no such machine exists, which is not worth reporting.
  helper("exit 0", "echo ok", "exit 1", "exit 1", "echo 'There is no distribution with the supplied name.' >&2; exit 1");
  ASSERT_FALSE(run());
  EXPECT_EQ(count_of(out_, "  ⚠ workspace helper still not answering after 30s, retrying import anyway"), 3u);
  // A wait reports every 6 s up to 30 s. There are three waits between four attempts, so each of
  // the five marks appears three times.
  for (int s : {6, 12, 18, 24, 30}) {
    EXPECT_EQ(count_of(out_, fmt::format("  … workspace helper not answering yet ({}s), still checking…", s)), 3u);
  }
  EXPECT_EQ(out_.find("stale-entry clear reported"), std::string::npos);
}

// An import the runner gave up on while the platform still lists it as installing is waited for,
// not started over; the machine it produced counts.
TEST_F(Import, ImportStillRunningOnThePlatformSideIsWaitedFor) {
  // The fake import sleeps 5 s, so this limit makes the runner give up on it first.
  timing_.import_limit = 1s;
  // The lists file numbers the -l calls from 0, whichever form they take. A call with -v shows the
  // machine as installing while its number is 0, 1 or 2, and shows nothing from 3 on, which reads
  // as the install being over. The exec check has no branch here and so succeeds.
  env_.respond(
      "case \"$1\" in\n"
      " -l) n=$(cat \"$dir/lists\" 2>/dev/null || echo 0); echo $((n + 1)) > \"$dir/lists\";\n"
      "     if [ \"$2\" = -v ] && [ $n -lt 3 ]; then echo '* Velk-Workspace   Installing   2'; fi ;;\n"
      " --import) sleep 5 ;;\n"
      "esac\n");
  ASSERT_TRUE(run()) << out_;
  EXPECT_NE(out_.find("  … WSL is still importing the workspace on its side"), std::string::npos) << out_;
  EXPECT_EQ(count_of(out_, "    … WSL still importing, 0 MB written, "), 1u) << out_;
  EXPECT_NE(out_.find("    … WSL still importing, 0 MB written, 10s more…"), std::string::npos) << out_;
  EXPECT_NE(out_.find("  ✓ WSL finished its import\n  ✓ import reported an error but the workspace machine is exec-able"),
            std::string::npos)
      << out_;
  // One wait of ten seconds is enough, and the single import call shows that nothing was started
  // over.
  EXPECT_EQ(clock_.blocking_seconds(), std::vector<long>{10});
  EXPECT_EQ(calls_starting("--import"), 1u);
}

// Right after a platform install a virtualization error may only mean it is still starting: the
// attempt is paused and retried, and only the last attempt gives up for good.
TEST_F(Import, VirtualizationErrorRightAfterAPlatformInstallIsRetried) {
  std::vector<telemetry::SetupEvent> events;
  std::mutex events_mutex;
  // Declared after the vector and the mutex its callback refers to, so it is uninstalled before
  // they are destroyed.
  base::ScopedInstall recorder(telemetry::setup_recorder(), {[&](const telemetry::SetupEvent& e) {
                                 std::lock_guard lk(events_mutex);
                                 events.push_back(e);
                               }});
  // An age of 100 s is recent enough for the error to count as a platform still settling.
  since_install_ = [] { return std::optional<base::Duration>(100s); };
  helper("exit 0", "echo 'HCS_E_HYPERV_NOT_INSTALLED' >&2; exit 1", "exit 1");
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "wsl-virtualization-unavailable: " + virtualization_help_message());
  EXPECT_EQ(calls_starting("--import"), 4u);
  EXPECT_EQ(count_of(out_, "may still be starting, so this does not prove virtualization is off. Waiting 20s"), 3u);
  EXPECT_EQ(count_of(out_, "  ✗ hardware virtualization is UNAVAILABLE"), 1u);
  const std::vector<long> waits = clock_.blocking_seconds();
  // Counts just the 20 s waits, one for each of the first three attempts. The fourth has no retry
  // left, so it prints the final message instead.
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 20), 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, telemetry::SetupEvent::Kind::phase_fail);
  EXPECT_EQ(events[0].step, "ensure-workspace");
  EXPECT_EQ(events[0].failure, "wsl_import_settle");
  EXPECT_EQ(events[0].message, "virtualization error right after the WSL install");
}

TEST(ImportTexts, Classifiers) {
  EXPECT_TRUE(import_still_running_on_wsl_side(
      {ExecFailureCode::timed_out, "tessaren-workspace [\"--import\"] timed out after 600s"}));
  EXPECT_TRUE(import_still_running_on_wsl_side({ExecFailureCode::failed, "Operation ALREADY in progress"}));
  // A message about an illegal state change is not enough to conclude that an import is still
  // running.
  EXPECT_FALSE(import_still_running_on_wsl_side({ExecFailureCode::failed, "e_illegal_state_change"}));
  // The arguments are the attempt number and the time since the platform install. Attempt 3 at 299
  // s may still be settling; attempt 4 is the last and never is, however recent the install, and
  // neither is any error when the install time is unknown.
  EXPECT_TRUE(virt_error_may_be_settling(3, 299s));
  EXPECT_FALSE(virt_error_may_be_settling(4, 10s));
  EXPECT_FALSE(virt_error_may_be_settling(1, std::nullopt));
}

using Unregister = Import;

TEST_F(Unregister, FailedQueryIsNotNothingToDo) {
  int killed = 0;
  // Counts how often held children are told to stop. That must not happen when the query fails or
  // the machine is absent, and must happen once when there is a machine to remove.
  base::ScopedInstall held(held_children(), HeldChildren{[&] { ++killed; }});
  helper("echo 'list failed' >&2; exit 1", "exit 1", "exit 1");
  auto r = unregister_distro(*runner_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("could not tell whether 'Velk-Workspace' is registered"), std::string::npos);
  EXPECT_EQ(calls_starting("--unregister"), 0u);

  // An empty listing that succeeds is a definite no, so this is a success with nothing done,
  // unlike the failed listing above.
  reset_machine_queries();
  helper("exit 0", "exit 1", "exit 1");
  EXPECT_EQ(unregister_distro(*runner_).value_or(""), "'Velk-Workspace' not registered (nothing to do)");
  EXPECT_EQ(calls_starting("--unregister"), 0u);

  helper("echo Velk-Workspace", "exit 1", "exit 1");
  EXPECT_EQ(killed, 0);
  EXPECT_EQ(unregister_distro(*runner_).value_or(""), "'Velk-Workspace' unregistered");
  EXPECT_EQ(killed, 1);
  EXPECT_EQ(calls_starting("--terminate"), 1u);
  EXPECT_EQ(calls_starting("--unregister"), 1u);

  reset_machine_queries();
  // The stop succeeds and the removal fails, so the error must carry both the exit status and the
  // helper's own words.
  helper("echo Velk-Workspace", "exit 1", "exit 1", "exit 0", "echo 'tessaren-workspace: could not stop' >&2; exit 1");
  auto failed = unregister_distro(*runner_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().ends_with("exited with Some(1): tessaren-workspace: could not stop")) << failed.error();
}

}  // namespace
}  // namespace td::workspace
