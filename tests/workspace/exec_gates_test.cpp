#include "core/workspace/exec/exec_gates.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "fake_tools.h"
#include "core/workspace/exec/boot_trace.h"

namespace td::workspace {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::WorkspaceEnv;

class ExecGates : public ::testing::Test {
 protected:
  void SetUp() override { reset_exec_gates(); }
  void TearDown() override { reset_exec_gates(); }
  // The time the gates are asked at: the system clock's, as the program's runner keeps it.
  static uint64_t now() { return base::system_clock().unix_ms() / 1000; }
  WorkspaceEnv env_;
};

TEST_F(ExecGates, BreakerOpensExtendsSilentlyAndCountsDown) {
  const uint64_t t0 = 1'000'000;
  EXPECT_TRUE(distro_exec_allowed_at("wsl -d", t0));

  distro_exec_timed_out_at("wsl -d", t0);
  EXPECT_EQ(breaker_until(), t0 + 60);
  EXPECT_EQ(breaker_trips(), 1u);
  auto refused = distro_exec_allowed_at("wsl -d", t0 + 15);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "workspace not answering (a command timed out); not starting 'wsl -d' for another 45s");

  // A second time-out while open moves the end and logs nothing; the count still rises.
  distro_exec_timed_out_at("wsl -d", t0 + 10);
  EXPECT_EQ(breaker_until(), t0 + 70);
  EXPECT_EQ(breaker_trips(), 2u);
  EXPECT_TRUE(distro_exec_allowed_at("wsl -d", t0 + 70));

  auto log = env_.log();
  EXPECT_EQ(count_of(log, "[wsl-gate] 'wsl -d' timed out: holding every workspace command for 60s instead of stacking "
                          "more (trip #1)"),
            1u);
  EXPECT_EQ(count_of(log, "timed out: holding"), 1u);
}

TEST_F(ExecGates, AnswerClosesAnOpenBreakerAndSaysSoOnlyThen) {
  distro_exec_answered_at(now());  // closed: nothing to say
  EXPECT_EQ(count_of(env_.log(), "answered again"), 0u);

  distro_exec_timed_out_at("wsl -d", now());
  EXPECT_FALSE(distro_exec_allowed_at("wsl -d", now()));
  distro_exec_answered_at(now());
  EXPECT_TRUE(distro_exec_allowed_at("wsl -d", now()));
  EXPECT_EQ(breaker_trips(), 1u);  // never reset
  EXPECT_EQ(count_of(env_.log(), "[wsl-gate] the workspace answered again: commands resume"), 1u);
}

TEST_F(ExecGates, CompactionHoldWinsOverTheBreaker) {
  set_disk_maintenance(true);
  distro_exec_timed_out_at("x", now());
  auto refused = distro_exec_allowed_at("wsl -d", now());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Tessaren is reclaiming disk space: the workspace stays stopped until it finishes (not starting 'wsl -d')");
  distro_exec_answered_at(now());
  EXPECT_FALSE(distro_exec_allowed_at("wsl -d", now()));
  set_disk_maintenance(false);
  EXPECT_TRUE(distro_exec_allowed_at("wsl -d", now()));
  auto log = env_.log();
  EXPECT_NE(log.find("[disk-reclaim] workspace commands held: the disk image is being compacted"), std::string::npos);
  EXPECT_NE(log.find("[disk-reclaim] workspace commands allowed again"), std::string::npos);
}

TEST_F(ExecGates, ProbeSlotIsSingleAndRespectsTheGates) {
  {
    auto slot = distro_probe_slot("probe", now());
    ASSERT_TRUE(slot);
    EXPECT_FALSE(distro_probe_slot("probe", now()));
  }
  EXPECT_TRUE(distro_probe_slot("probe", now()));  // freed when dropped

  distro_exec_timed_out_at("x", now());
  EXPECT_FALSE(distro_probe_slot("probe", now()));  // breaker open, no probe running
  distro_exec_answered_at(now());
  EXPECT_TRUE(distro_probe_slot("probe", now()));
}

TEST_F(ExecGates, StartupRule) {
  EXPECT_TRUE(startup_should_wait_for_editor(true, false, 179s, true));
  EXPECT_TRUE(startup_should_wait_for_editor(true, false, 179s + 999ms, true));
  EXPECT_FALSE(startup_should_wait_for_editor(true, false, 180s, true));
  EXPECT_FALSE(startup_should_wait_for_editor(false, false, 1s, true));
  EXPECT_FALSE(startup_should_wait_for_editor(true, true, 1s, true));
  EXPECT_FALSE(startup_should_wait_for_editor(true, false, 1s, false));
}

TEST_F(ExecGates, EditorRouteState) {
  EXPECT_FALSE(first_exec_at());
  const base::TimePoint at{std::chrono::hours(5)};
  auto first = note_first_exec(at);
  EXPECT_EQ(first, at);
  EXPECT_EQ(note_first_exec(at + 2ms), first);
  EXPECT_EQ(first_exec_at(), first);

  EXPECT_FALSE(editor_exec_ever_ok());
  set_editor_exec_ever_ok();
  EXPECT_TRUE(editor_exec_ever_ok());

  auto now = std::chrono::steady_clock::now();
  set_editor_exec_ok(EditorExecVerdict{false, now});
  ASSERT_TRUE(editor_exec_ok());
  EXPECT_FALSE(editor_exec_ok()->ok);
  set_editor_exec_ok(std::nullopt);
  EXPECT_FALSE(editor_exec_ok());

  EXPECT_TRUE(stood_down_insert("8821@123"));
  EXPECT_FALSE(stood_down_insert("8821@123"));
  EXPECT_TRUE(stood_down_contains("8821@123"));
  EXPECT_FALSE(stood_down_contains("8822@123"));
}

TEST_F(ExecGates, BootTraceOnlyWhileBootingAndEmptiedAtEachBoot) {
  auto trace = env_.appdata() / "boot-exec-trace.txt";
  trace_boot_exec("before the boot");
  EXPECT_FALSE(std::filesystem::exists(trace));

  set_distro_boot_in_progress(true);
  EXPECT_TRUE(distro_boot_in_progress());
  trace_boot_exec("-d Velk-Workspace -u root -- true");
  trace_boot_exec("curl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789'");
  auto lines = testing::lines(testing::read_file(trace));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "000 -d Velk-Workspace -u root -- true");
  EXPECT_TRUE(lines[1].starts_with("001 curl -H 'Authorization: Bearer "));
  EXPECT_EQ(lines[1].find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);

  set_distro_boot_in_progress(false);
  trace_boot_exec("after the boot");
  EXPECT_EQ(testing::lines(testing::read_file(trace)).size(), 2u);

  set_distro_boot_in_progress(true);  // a new boot starts with an empty trace; numbers go on
  EXPECT_EQ(testing::read_file(trace), "");
  trace_boot_exec("again");
  EXPECT_EQ(testing::read_file(trace), "002 again\n");
}

}  // namespace
}  // namespace td::workspace
