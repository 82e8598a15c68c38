// The editor readiness gates with a scripted workspace: what the probe sees, how often it asks,
// when it reloads the editor and what it says in the step's log.

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/editor_coordination.h"
#include "base/slot.h"
#include "paced_clock.h"
#include "setup/gates/editor_gates.h"
#include "setup_fixture.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "workspace/network/environment_refresh.h"
#include "core/workspace/exec/runtime_exec.h"
#include "support/fresh_reload_limit.h"
#include "workspace/test_runner.h"

namespace td::setup {
namespace {

using namespace std::chrono_literals;
using testing::SetupTest;

constexpr const char* kReloadedLine =
    "  … the editor was reloaded 30 s ago and may still be loading: waiting for that load instead of reloading again";

class EditorGates : public SetupTest {
 protected:
  EditorGates() {
    td::test::fresh_reload_limit();
  }
  ~EditorGates() override {
    td::test::fresh_reload_limit();
  }

  std::size_t reloads() const { return emitted("reload-vscode-iframe").size(); }
  // The n-th probe (from 1) is the first that answers; 0: none does.
  void answer_from(int n) {
    answer_ = [n](int probe) -> std::expected<std::string, std::string> {
      if (n > 0 && probe >= n) return "velk-vscode\n";
      return "";
    };
  }

  std::function<std::expected<std::string, std::string>(int probe)> answer_ = [](int) { return "velk-vscode\n"; };
  int probes_ = 0;
  std::vector<std::string> commands_;
  int alive_checks_ = 0;
  int alive_from_ = 1 << 30;
  bool dropin_restart_ = false;
  std::vector<std::chrono::milliseconds> pauses_;
  // Every pause passes at once, is counted and moves the clock on by its length.
  testing::PacedClock clock_{[this](std::chrono::milliseconds wait) { pauses_.push_back(wait); }};
  // The gates' workspace commands: every probe is counted and answered by answer_.
  workspace::MachineExec exec() {
    workspace::MachineExec e;
    e.dexec = [this](const std::string& command) -> std::expected<std::string, std::string> {
      ++probes_;
      commands_.push_back(command);
      return answer_(probes_);
    };
    return e;
  }
  // code-server runs again from the alive_from_-th check on.
  workspace::CodeServerLiveness liveness() {
    workspace::CodeServerLiveness l;
    l.alive = [this] { return ++alive_checks_ >= alive_from_; };
    return l;
  }
  // The environment refresh the gates are handed: it tells of a drop-in restart once, when
  // dropin_restart_ says so.
  workspace::EnvironmentRefresh environment() {
    workspace::EnvironmentRefresh r;
    r.take_dropin_restart = [this] { return std::exchange(dropin_restart_, false); };
    return r;
  }
  const td::setup::EditorGates gates_{{.clock = clock_, .exec = exec(), .liveness = liveness(), .environment = environment()}};
  // The wall clock at `secs` Unix seconds.
  void wall_at(std::uint64_t secs) {
    clock_.set_wall(base::WallTime(std::chrono::seconds(static_cast<std::int64_t>(secs))));
  }
};

TEST_F(EditorGates, TheProbeAsksEveryExtensionPortAndCountsOnlyTheExtensionsName) {
  struct Case {
    const char* name;
    std::expected<std::string, std::string> out;
    bool answers;
  };
  const Case cases[] = {
      {"an attached instance", "velk-vscode\n", true},
      {"only a detached instance (the script's grep drops it)", "", false},
      {"something else on the port", "other-extension\n", false},
      {"the exec fails", std::unexpected("workspace not running"), false},
  };
  for (const Case& c : cases) {
    answer_ = [&](int) { return c.out; };
    EXPECT_EQ(gates_.editor_api_answers(), c.answers) << c.name;
  }
  EXPECT_EQ(commands_.front(),
            "for p in 8821 8822 8823 8824 8825; do timeout 3 curl -sf http://127.0.0.1:$p/health 2>/dev/null | "
            "grep -v '\"detached\":true' | grep -q velk-vscode && { echo velk-vscode; break; }; done");
}

TEST_F(EditorGates, AnApiThatAnswersAtOnceNeedsNoReloadAndNoLine) {
  EXPECT_TRUE(gates_.ensure_editor_api_live(app_));
  WslStepLog log("activate-editor", app_, base::system_clock());
  EXPECT_EQ(gates_.wait_editor_api(app_, log, 150), std::optional<std::uint64_t>(0));
  EXPECT_EQ(probes_, 2);
  EXPECT_EQ(reloads(), 0u);
  EXPECT_EQ(base::last_vscode_reload(), 0u);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(EditorGates, EnsureLiveReloadsOnceThenReprobesItsBudget) {
  answer_from(0);
  EXPECT_FALSE(gates_.ensure_editor_api_live(app_));
  EXPECT_EQ(probes_, 21);
  EXPECT_EQ(reloads(), 1u);
  EXPECT_EQ(emitted("reload-vscode-iframe").front().payload, nlohmann::json::object());
  EXPECT_GT(base::last_vscode_reload(), 0u);
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(20, 2000ms));

  // An answer after the reload ends the wait there.
  probes_ = 0;
  answer_from(4);
  EXPECT_TRUE(gates_.ensure_editor_api_live(app_));
  EXPECT_EQ(probes_, 4);
  EXPECT_EQ(reloads(), 2u);
}

TEST_F(EditorGates, EnsureLiveReloadsEvenRightAfterAnotherReload) {
  base::note_vscode_reload();
  wall_at(base::last_vscode_reload() + 30);
  answer_from(2);
  EXPECT_TRUE(gates_.ensure_editor_api_live(app_));
  EXPECT_EQ(reloads(), 1u);
}

TEST_F(EditorGates, WaitReloadsOnItsFirstMissWhenNoReloadHappenedYet) {
  answer_from(3);
  WslStepLog log("activate-editor", app_, base::system_clock());
  const auto waited = gates_.wait_editor_api(app_, log, 150);
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, 4u);  // the two pauses before the third probe
  EXPECT_EQ(probes_, 3);
  EXPECT_EQ(reloads(), 1u);
  EXPECT_GT(base::last_vscode_reload(), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(EditorGates, WaitDoesNotReloadOverAReloadThirtySecondsOld) {
  base::note_vscode_reload();
  const std::uint64_t stamp = base::last_vscode_reload();
  wall_at(stamp + 30);
  answer_from(2);
  WslStepLog log("activate-editor", app_, base::system_clock());
  EXPECT_TRUE(gates_.wait_editor_api(app_, log, 150));
  EXPECT_EQ(reloads(), 0u);
  EXPECT_EQ(base::last_vscode_reload(), stamp);
  EXPECT_EQ(log.lines(), std::vector<std::string>{kReloadedLine});

  // A stamp exactly the spacing old, or a clock that reads before 1970, the other way round.
  probes_ = 0;
  wall_at(stamp + 120);
  EXPECT_TRUE(gates_.wait_editor_api(app_, log, 150));
  EXPECT_EQ(reloads(), 1u);
  probes_ = 0;
  clock_.set_wall(base::WallTime(-std::chrono::hours(1)));
  EXPECT_TRUE(gates_.wait_editor_api(app_, log, 150));
  EXPECT_EQ(reloads(), 1u);
  EXPECT_EQ(log.lines().back(),
            "  … the editor was reloaded 0 s ago and may still be loading: waiting for that load instead of reloading "
            "again");
}

TEST_F(EditorGates, WaitGivesUpOnceTheLimitIsReachedWithOneReload) {
  answer_from(0);
  const td::setup::EditorGates short_pauses({.clock = clock_, .exec = exec(), .environment = environment()},
                                            {.reprobe_pause = 50ms});
  WslStepLog log("activate-editor", app_, base::system_clock());
  const auto started = clock_.now();
  EXPECT_EQ(short_pauses.wait_editor_api(app_, log, 1), std::nullopt);
  EXPECT_EQ(clock_.now() - started, 1s);
  EXPECT_EQ(probes_, 21);  // the first probe, then one after each of the twenty pauses
  EXPECT_EQ(reloads(), 1u);
}

TEST_F(EditorGates, CodeServerAfterADropInRestart) {
  const std::string back = "  ✓ code-server restarted for the new env; it answers again before reloading the editor";
  const std::string late =
      "  ✓ code-server restarted for the new env; still not answering after 60 s, reloading anyway before reloading "
      "the editor";
  {  // No restart: nothing is asked, nothing said.
    WslStepLog log("activate-editor", app_, base::system_clock());
    gates_.wait_code_server_after_restart(log);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(alive_checks_, 0);
    EXPECT_TRUE(pauses_.empty());
  }
  {  // Back on the fifth check, then the pause before the caller reloads; the flag is spent.
    dropin_restart_ = true;
    alive_from_ = 5;
    WslStepLog log("activate-editor", app_, base::system_clock());
    gates_.wait_code_server_after_restart(log);
    EXPECT_EQ(log.lines(), std::vector<std::string>{back});
    EXPECT_EQ(alive_checks_, 5);
    std::vector<std::chrono::milliseconds> expected(5, 1000ms);
    expected.push_back(3000ms);
    EXPECT_EQ(pauses_, expected);
    gates_.wait_code_server_after_restart(log);
    EXPECT_EQ(log.lines().size(), 1u);
  }
  {  // Never back: all sixty checks, then it lets the caller go on.
    dropin_restart_ = true;
    alive_checks_ = 0;
    alive_from_ = 1 << 30;
    pauses_.clear();
    WslStepLog log("activate-editor", app_, base::system_clock());
    gates_.wait_code_server_after_restart(log);
    EXPECT_EQ(log.lines(), std::vector<std::string>{late});
    EXPECT_EQ(alive_checks_, 60);
    EXPECT_EQ(pauses_.size(), 61u);
  }
}

TEST_F(EditorGates, TheNarratedBootWritesIntoTheStepLogAndPassesItsErrorOn) {
  // The host gate is the first thing the boot runs: lines from several threads at once, then a
  // refusal, which comes back unchanged.
  workspace::LoggedBootOptions options;
  options.host_ready = [](const workspace::BootLineSink& line) -> std::expected<void, std::string> {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&line, t] {
        for (int i = 0; i < 25; ++i) line(fmt::format("writer {} line {}", t, i));
      });
    }
    for (auto& writer : writers) writer.join();
    return std::unexpected("host setup through pkexec failed");
  };
  WslStepLog log("ensure-workspace", app_, base::system_clock());
  log.log("=== Start ===");
  const auto booted = start_workspace_logged(log, workspace::WslDistroRuntime(workspace::testing::system_waits(), workspace::testing::new_test_runner(base::system_clock())), options);
  ASSERT_FALSE(booted);
  EXPECT_EQ(booted.error(), "host setup through pkexec failed");
  ASSERT_EQ(log.lines().size(), 101u);
  EXPECT_EQ(log.lines().front(), "=== Start ===");
  std::vector<std::string> sorted(log.lines().begin() + 1, log.lines().end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
  EXPECT_EQ(emitted("install-step-progress").size(), 101u);
}

}  // namespace
}  // namespace td::setup
