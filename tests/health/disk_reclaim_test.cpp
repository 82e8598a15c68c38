// The disk-reclaim job: its progress figures, tail and disk verdict as tables, the status and its
// time estimate on an injected clock, and the start-up resume against job folders in a private
// temporary directory (a finished job, a failed one, one that left no result, and folders that
// are not this user's own).

#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/tasks.h"
#include "health/recovery/disk_reclaim.h"
#include "support/run_on_tasks.h"
#include "support/test_clock.h"
#include "core/workspace/exec/exec_gates.h"
#include "workspace/fake_tools.h"

namespace td::health {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using workspace::testing::WorkspaceEnv;
using workspace::testing::write_file;

// The last line with a usable figure decides. In the row with 7, the later phrase has no number
// before it and is passed over, so 7 stands. A figure above 100 is cut to 100.
TEST(DiskReclaim, ProgressFigureOfTheToolsOutput) {
  const struct {
    std::string text;
    // Empty means that no figure was found, which must stay distinct from a real 0 percent.
    std::optional<double> figure;
  } cases[] = {
      {"10 percent completed\n100 percent completed\n", 100},
      {"150 percent completed", 100},
      {"about percent completed", std::nullopt},
      {"no phrase here", std::nullopt},
      {"7 percent completed\nthen percent completed", 7},
      {"  42   percent completed", 42},
  };
  for (const auto& c : cases) EXPECT_EQ(last_percent(c.text), c.figure) << c.text;
}

TEST(DiskReclaim, TailSizesAndDiskVerdict) {
  // The unit is 1024 to the third power: 1610612736 / 1073741824 = 1.5.
  EXPECT_EQ(gigabytes(1610612736), "1.5 GB");
  EXPECT_EQ(gigabytes(0), "0.0 GB");
  // Blank lines and progress lines are dropped first, then the last three are kept, so "one" falls
  // out and "four" is the end.
  EXPECT_EQ(output_tail("one\ntwo\n\nthree\nfour\n50 percent completed\n"), "two | three | four");
  EXPECT_EQ(output_tail(std::string(400, 'y')), std::string(300, 'y'));
  // The two escaped bytes are one character in UTF-8. It stands among the first 300, where
  // counting bytes would give another cut.
  const std::string wide = std::string(200, 'a') + "\xc3\xa9" + std::string(200, 'b');
  // 200 + 1 + 99 makes 300 characters but 301 bytes. The cut takes from the end of the text, so
  // its start is kept.
  EXPECT_EQ(output_tail(wide), std::string(200, 'a') + "\xc3\xa9" + std::string(99, 'b'));  // characters, not bytes

  // The command prints kernel messages, then a blank line, then the mount mode. Empty output
  // counts as not mounted read-write, so a command that printed nothing cannot pass for a good
  // disk.
  const struct {
    std::string output;
    std::optional<std::string> warning;
  } cases[] = {
      {"\nrw\n", std::nullopt},
      {"\nro\n", "the workspace disk is not mounted read-write"},
      {"EXT4-fs error (device sda)\n\nrw\n", "the workspace disk mounted, and the kernel logged: EXT4-fs error (device sda)"},
      {"", "the workspace disk is not mounted read-write"},
  };
  for (const auto& c : cases) EXPECT_EQ(disk_check_warning(c.output), c.warning) << c.output;
}

// Drives the job with its outside world replaced: the clock, the temporary folder, PowerShell,
// both kinds of workspace command and the workspace start. Tests set the answer members first, run
// the job, then read the status, the recorded commands and the log.
class Reclaim : public ::testing::Test {
 protected:
  void SetUp() override {
    // The gates are shared by the whole process. They are reset before and after each test, so a
    // hold left by a failed test cannot block the next one.
    workspace::reset_exec_gates();
    // The mode of a new folder depends on the umask, so it is set outright afterwards.
    fs::create_directories(temp_);
    ::chmod(temp_.c_str(), 0700);
    // Only the path is set. The folder itself is left out, as its absence is one of the cases.
    folder_ = temp_ / "td-disk-reclaim";
  }
  void TearDown() override { workspace::reset_exec_gates(); }
  // Called while the fixture's members are still being built. The lambdas only keep "this" and
  // read the answers when the job calls them, so a test can still change these later.
  DiskReclaim::Boundaries boundaries() {
    return {
        .clock = clock_,
        .temp_dir = temp_,
        .powershell = [](const std::string&) -> std::expected<std::string, std::string> {
          // Every PowerShell question fails, as it would on a Linux machine. This is why the tests
          // expect 0 for the sizes of the disk file and the drive.
          return std::unexpected(std::string("powershell spawn: No such file or directory"));
        },
        .root_exec = [this](const std::string& command) -> std::expected<std::string, std::string> {
          // Commands as root and as the work user go to separate lists, so a test can tell under
          // which user a command ran.
          root_commands_.push_back(command);
          return check_output_;
        },
        .user_exec = [this](const std::string& command) -> std::expected<std::string, std::string> {
          user_commands_.push_back(command);
          return used_output_;
        },
        .start_workspace = [this]() -> std::expected<void, std::string> {
          // Notes whether the maintenance hold was still on at the very moment of the start;
          // afterwards this could no longer be seen.
          held_during_start_ = workspace::disk_maintenance();
          return start_;
        },
    };
  }
  void make_folder(mode_t mode = 0700) {
    // The chmod that follows is needed for the open modes too: a umask would take bits away from
    // 0777 at creation.
    fs::create_directories(folder_);
    ::chmod(folder_.c_str(), mode);
  }
  // Runs the picked-up job to its end, moving the clock on by one poll each time the compaction's
  // wait is the one pending: the start's time limit is never reached, as the start answers at once.
  void run_resume() {
    auto job = reclaim_.resume_if_running();
    // No job is a valid outcome here, as the tests without a usable marker call this as well.
    if (!job) return;
    // The job runs on the task executor while this thread moves the clock. Waiting for it directly
    // would hang, since time stands still on a manual clock.
    auto done = boost::asio::co_spawn(base::task_executor(), std::move(*job), boost::asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready) {
      // All three conditions matter. With a second wait pending, or in a later step, an advance of
      // ten minutes could run out the time limit of the workspace start.
      if (clock_.wait_until_waiting(1, 100ms) && clock_.waiting() == 1 && reclaim_.status().step == "compact") {
        clock_.advance(kPoll);
      }
    }
    // Throws again whatever the job threw, so an exception there fails the test.
    done.get();
  }

  // The job's poll interval and the clock's step are the same value, so one advance ends one wait.
  // Four hours come to 24 steps.
  static constexpr std::chrono::minutes kPoll{10};
  WorkspaceEnv env_;
  test::TestClock clock_{test::TestClock::Mode::manual};
  // The job's temporary directory, private to the test; the job is handed it at its making.
  fs::path temp_ = env_.root() / "tmp";
  fs::path folder_;
  std::vector<std::string> root_commands_;
  std::vector<std::string> user_commands_;
  // The defaults describe a healthy workspace: used space known, disk mounted read-write, start
  // successful. A test changes only the answer it is about.
  std::expected<std::string, std::string> used_output_ = std::string("0\n");
  std::expected<std::string, std::string> check_output_ = std::string("\nrw\n");
  std::expected<void, std::string> start_{};
  // Starts as true, so finding false later proves that the start was really called and that the
  // hold was off by then.
  bool held_during_start_ = true;
  // Must stay the last member: members are built in the order of their declaration, and this one
  // needs the clock and the temporary folder ready.
  DiskReclaim reclaim_{boundaries(), {.poll = kPoll}};
};

// Goes from the empty status over a refused start to the estimate for each step, all on the manual
// clock.
TEST_F(Reclaim, StatusBeforeAnyJobAndItsTimeEstimate) {
  const json empty = reclaim_status_json(reclaim_.status());
  EXPECT_TRUE(empty["eta_secs"].is_null());
  EXPECT_EQ(empty["steps"], json::array());
  EXPECT_EQ(empty["step"], "");
  EXPECT_FALSE(reclaim_.start());
  // A result of 0 from rfind with position 0 means that the text starts with the prefix. The
  // refused starts leave no job behind, as begin() succeeds next.
  EXPECT_EQ(reclaim_.start().error().rfind("Nothing to reclaim on Linux: ", 0), 0u);

  ASSERT_TRUE(reclaim_.begin());
  EXPECT_EQ(reclaim_.begin().error(), "a disk reclaim is already running");
  // From 2 percent on, the compaction is projected from its speed: 50 percent in 100 s leaves 100
  // s, and 2 percent in 10 s leaves 490 s. Both expected values are 90 s higher, 190 and 580. At
  // 1.9 percent no projection is made: 50 s would give over 2500 s, yet 120 is expected.
  const struct {
    std::string step;
    double compact_percent;
    std::chrono::seconds compact_elapsed;
    std::uint64_t eta;
  } cases[] = {
      {"trim", 0, 0s, 180},       {"stop", 0, 0s, 180},      {"start", 0, 0s, 60},      {"verify", 0, 0s, 15},
      {"compact", 50, 100s, 190}, {"compact", 0, 10s, 140},  {"compact", 1.9, 50s, 120}, {"compact", 2, 10s, 580},
  };
  for (const auto& c : cases) {
    reclaim_.with([&](ReclaimStatus& s) {
      s.step = c.step;
      s.compact_percent = c.compact_percent;
    });
    // Marked anew for each row before the clock moves, so the elapsed time of the compaction is
    // that row's alone.
    reclaim_.mark_compact_start();
    clock_.advance(c.compact_elapsed);
    EXPECT_EQ(reclaim_.status().eta_secs, c.eta) << c.step << " " << c.compact_percent;
  }
  // Counted from begin() and not from the compaction's mark: 100 + 10 + 50 + 10 = 170.
  EXPECT_EQ(reclaim_.status().elapsed_secs, 170u);
  // An estimate exists only while a job runs.
  reclaim_.with([](ReclaimStatus& s) { s.running = false; });
  EXPECT_FALSE(reclaim_.status().eta_secs.has_value());
}

TEST_F(Reclaim, StepRowsKeepTheirDetailAndThePercentNeverFalls) {
  ASSERT_TRUE(reclaim_.begin());
  reclaim_.set_step("compact", "running", "first");
  // An empty detail leaves the earlier one in place, so "first" survives the change to done.
  reclaim_.set_step("compact", "done", "");
  // A name without a row still becomes the current step, and the compact row stays as it was.
  reclaim_.set_step("nosuch", "done", "x");
  const ReclaimStatus s = reclaim_.status();
  EXPECT_EQ(s.step, "nosuch");
  EXPECT_EQ(s.steps[2].status, "done");
  EXPECT_EQ(s.steps[2].detail, "first");
  reclaim_.set_pct(50);
  reclaim_.set_pct(20);
  // Cut to 100, the top of the scale.
  reclaim_.set_pct(150);
  EXPECT_EQ(reclaim_.status().percent, 100);
}

// The size of the disk file is unknown here and counts as 0, less than the used space. The
// reclaimable amount then stops at 0 and does not wrap or go negative.
TEST_F(Reclaim, EstimateOnThisDesktop) {
  used_output_ = std::string("123456\n");
  json estimate = reclaim_.estimate();
  EXPECT_EQ(user_commands_, std::vector<std::string>{"df -B1 --output=used / | tail -1"}) << "as the work user";
  EXPECT_TRUE(root_commands_.empty());
  EXPECT_TRUE(estimate["path"].get<std::string>().ends_with("ext4.vhdx"));
  EXPECT_EQ(estimate["vhdx_bytes"], 0);
  EXPECT_EQ(estimate["used_bytes"], 123456);
  EXPECT_EQ(estimate["reclaimable_bytes"], 0);
  EXPECT_EQ(estimate["minutes"], 4);
  EXPECT_EQ(estimate["free_bytes"], 0);
  // Without the used space there is no difference to work out, so both figures become null. A 0
  // would claim that there is nothing to gain.
  used_output_ = std::unexpected(std::string("not running"));
  estimate = reclaim_.estimate();
  EXPECT_TRUE(estimate["used_bytes"].is_null());
  EXPECT_TRUE(estimate["reclaimable_bytes"].is_null());
}

// Covers two cases in turn: no folder at all, then a private folder with a result but no marker.
// Only the marker tells of a compaction to pick up, so neither takes the hold, logs a line or
// makes step rows.
TEST_F(Reclaim, NoFolderOrNoMarkerDoesNothing) {
  run_resume();
  make_folder();
  write_file(folder_ / "done.txt", "0");
  run_resume();
  EXPECT_FALSE(workspace::disk_maintenance());
  EXPECT_EQ(env_.log().find("[disk-reclaim]"), std::string::npos) << env_.log();
  EXPECT_TRUE(reclaim_.status().steps.empty());
}

// Here done.txt does not exist, unlike in the test of the four-hour wait, where it exists but is
// blank. The job ends at once, with no move of the clock.
TEST_F(Reclaim, AMarkerWithoutAResultIsClearedAndTheWorkspaceStarts) {
  make_folder();
  write_file(folder_ / "started.txt", "2026-01-01T00:00:00Z 123\n");
  auto job = reclaim_.resume_if_running();
  ASSERT_TRUE(job);
  EXPECT_TRUE(workspace::disk_maintenance());  // held from the resume on
  test::run_on_tasks(std::move(*job));
  EXPECT_FALSE(workspace::disk_maintenance());
  // Removed, so that the next start of the program does not pick up the same dead compaction
  // again.
  EXPECT_FALSE(fs::exists(folder_ / "started.txt"));
  EXPECT_NE(env_.log().find("[disk-reclaim] a compact Tessaren started ended without a result (the PC restarted?); "
                            "the workspace starts normally"),
            std::string::npos);
  EXPECT_TRUE(reclaim_.status().steps.empty());
}

TEST_F(Reclaim, AFinishedCompactionIsPickedUpInUtf16) {
  make_folder();
  // The second token is the size of the disk file before the compaction. It is read back from here
  // because the run that measured it is gone.
  write_file(folder_ / "started.txt", "2026-01-01T00:00:00Z 1610612736\n");
  // The exit code is read with the white space around it removed.
  write_file(folder_ / "done.txt", " 0 \n");
  std::string utf16;
  // Each ASCII character followed by a zero byte is UTF-16 in little-endian order, here without a
  // byte order mark.
  for (char c : std::string("  40 percent completed\r\nDiskPart SUCCESSFULLY COMPACTED the virtual disk file.\r\n")) {
    utf16 += c;
    utf16 += '\0';
  }
  write_file(folder_ / "diskpart-out.txt", utf16);
  run_resume();
  const ReclaimStatus s = reclaim_.status();
  EXPECT_TRUE(s.done);
  EXPECT_FALSE(s.running);
  EXPECT_TRUE(s.ok) << s.error << s.warning;
  EXPECT_EQ(s.percent, 100);
  // Set to the full figure by the success, though the last progress line said 40.
  EXPECT_EQ(s.compact_percent, 100);
  EXPECT_EQ(s.vhdx_before, 1610612736u);
  EXPECT_EQ(s.steps[0].detail, "done before Tessaren restarted");
  // The size before comes from the marker. The size after is 0.0 GB because PowerShell gives no
  // answer in this fixture.
  EXPECT_EQ(s.steps[2].detail, "1.5 GB to 0.0 GB");
  EXPECT_EQ(s.steps[3].status, "done");
  EXPECT_EQ(s.steps[4].detail, "the workspace disk mounted read-write with no errors");
  EXPECT_EQ(s.step, "verify");
  EXPECT_FALSE(held_during_start_);  // released before the workspace starts
  EXPECT_FALSE(workspace::disk_maintenance());
  EXPECT_FALSE(fs::exists(folder_ / "started.txt"));
  // Only the marker is cleared; the result file may stay, since without a marker it starts
  // nothing.
  EXPECT_TRUE(fs::exists(folder_ / "done.txt"));
  EXPECT_NE(env_.log().find("[disk-reclaim] finished: ok (free on the drive 0.0 GB -> 0.0 GB)"), std::string::npos)
      << env_.log();
}

// Three things go wrong in a row: the compaction, the start and the check. Each shows in its own
// step row, and the first one gives the job its error.
TEST_F(Reclaim, AFailedCompactionStillStartsAndChecksTheWorkspace) {
  make_folder();
  write_file(folder_ / "started.txt", "2026-01-01T00:00:00Z\n");
  write_file(folder_ / "done.txt", "\n 2 \n");
  write_file(folder_ / "diskpart-out.txt", "line one\nline two\n\nline three\nline four\n10 percent completed\n");
  start_ = std::unexpected(std::string("boot failed"));
  check_output_ = std::unexpected(std::string("no machine"));
  run_resume();
  const ReclaimStatus s = reclaim_.status();
  // The exit code comes from done.txt. The tail drops the progress line and the blank one and
  // keeps three lines, so "line one" is missing.
  EXPECT_EQ(s.error, "the compact did not finish (diskpart exit 2): line two | line three | line four");
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.vhdx_before, 0u);  // a one-token marker keeps the measured size
  EXPECT_EQ(s.steps[2].status, "failed");
  EXPECT_EQ(s.steps[3].status, "failed");
  EXPECT_EQ(s.steps[3].detail, "boot failed");  // the job's error stays the compaction's
  EXPECT_EQ(s.steps[4].status, "skipped");
  // A check that could not run says nothing about the disk, so its step is skipped and no warning
  // is raised.
  EXPECT_EQ(s.steps[4].detail, "could not check (no machine)");
  EXPECT_TRUE(s.warning.empty());
  // The bar reaches its end after a failure too, as the job is over.
  EXPECT_GE(s.percent, 100);
}

// A blank result file means that the result is still awaited, so the job polls until its limit.
// run_resume() moves the clock through these hours.
TEST_F(Reclaim, NoResultForFourHoursEndsTheWait) {
  make_folder();
  write_file(folder_ / "started.txt", "x\n");
  write_file(folder_ / "done.txt", "   \n");  // exists, holds only white space
  run_resume();
  const ReclaimStatus s = reclaim_.status();
  EXPECT_EQ(s.error,
            "the compact is still running after 4 hours; Tessaren stopped waiting (the compact itself keeps going)");
  // Giving up the wait does not keep the workspace down: it is still started, and the hold is
  // released.
  EXPECT_EQ(s.steps[3].status, "done");
  EXPECT_FALSE(workspace::disk_maintenance());
}

// Anyone on the computer may make a folder of that name in a shared temporary directory: only a
// private folder of this user with a marker of this user holds the workspace.
TEST_F(Reclaim, AFolderThatIsNotThisUsersOwnIsIgnored) {
  // Each row breaks one rule and keeps the others, so a check that is dropped shows up as the one
  // row that fails.
  const struct {
    std::string what;
    std::function<void()> make;
  } cases[] = {
      {"writable by others",
       [&] {
         make_folder(0777);
         write_file(folder_ / "started.txt", "x 1\n");
       }},
      {"writable by the group",
       [&] {
         make_folder(0770);
         write_file(folder_ / "started.txt", "x 1\n");
       }},
      {"another owner",
       [&] {
         make_folder();
         write_file(folder_ / "started.txt", "x 1\n");
         // Root can still read the folder and its mode stays private, so only the owner is wrong.
         // An assertion in a lambda leaves just the lambda, not the test.
         ASSERT_EQ(::chown(folder_.c_str(), 65534, 65534), 0);
       }},
      {"a link to a folder",
       [&] {
         fs::create_directories(temp_ / "elsewhere");
         ::chmod((temp_ / "elsewhere").c_str(), 0700);
         write_file(temp_ / "elsewhere" / "started.txt", "x 1\n");
         // The target is private and has a proper marker; the link itself is the only reason to
         // refuse it.
         fs::create_directory_symlink(temp_ / "elsewhere", folder_);
       }},
      {"a marker that is a link",
       [&] {
         make_folder();
         write_file(temp_ / "target.txt", "x 1\n");
         fs::create_symlink(temp_ / "target.txt", folder_ / "started.txt");
       }},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  for (const auto& c : cases) {
    // For a link, remove_all takes away the link and not its target, which is why the target
    // folder is removed separately.
    fs::remove_all(folder_);
    fs::remove_all(temp_ / "elsewhere");
    c.make();
    // The log grows over the rows, so the count is taken before each one and must rise by exactly
    // one.
    const std::size_t before = workspace::testing::count_of(env_.log(), "ignoring td-disk-reclaim");
    EXPECT_FALSE(reclaim_.resume_if_running()) << c.what;
    EXPECT_FALSE(workspace::disk_maintenance()) << c.what;
    // workspace commands run
    EXPECT_TRUE(workspace::distro_exec_allowed_at("echo hi", base::system_clock().unix_ms() / 1000)) << c.what;
    EXPECT_EQ(workspace::testing::count_of(env_.log(),
                                           "[disk-reclaim] ignoring td-disk-reclaim: not a private folder of this user"),
              before + 1)
        << c.what;
  }
}

}  // namespace
}  // namespace td::health
