#include "core/workspace/exec/management_command.h"

#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/slot.h"
#include "fake_tools.h"
#include "runner_surroundings.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/command_order.h"
#include "core/workspace/exec/environment_stamp.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/machine_queries.h"
#include "workspace/test_runner.h"

namespace td::workspace {
namespace {

using namespace std::chrono_literals;
using testing::count_of;
using testing::WorkspaceEnv;

const Args kTrue{"-d", "Velk-Workspace", "-u", "root", "--", "true"};
// kTrue as the runner prints it in errors and log lines; the two must change together, or the
// exact text comparisons fail.
const std::string kTrueList = R"(["-d", "Velk-Workspace", "-u", "root", "--", "true"])";
// An exit code of 1 alone is an ordinary error. It is this text on stderr that makes the runner
// treat the answer as a management-plane failure and start its route, retries and recovery.
const std::string kPlaneFailure = "echo 'Wsl/Service/E_UNEXPECTED' >&2; exit 1";

// Polls about every 5 ms for at least 10 s (2000 rounds), then asks once more, so a condition met
// during the last sleep still counts.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// The runner's clock: notes each wait (in whole seconds) and ends it at once.
class WaitLog final : public base::Clock {
 public:
  // Real time, which the skipped waits do not move: after a noted wait of 15 s, now() has barely
  // advanced. Time spans measured in a test are therefore close to zero.
  base::TimePoint now() const override { return std::chrono::steady_clock::now(); }
  base::WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  // The body of an awaitable starts when it is awaited, so a sleep that is created but not awaited
  // leaves no note.
  boost::asio::awaitable<void> sleep_for(base::Duration duration) override {
    note(duration);
    co_return;
  }
  // Returns true as for a wait that ran its full length; the stop token is not looked at.
  bool block_for(base::Duration duration, std::stop_token) override {
    note(duration);
    return true;
  }
  std::vector<long> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  // The cast drops fractions, so a wait of 300 ms is noted as 0. The lock is needed because tests
  // run commands on other threads through std::async.
  void note(base::Duration duration) {
    std::lock_guard lock(mutex_);
    waits_.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
  }
  mutable std::mutex mutex_;
  std::vector<long> waits_;
};

// Members that a test sets (route_, liveness_, refresh_) are read when the runner calls them, not
// when it is built, so they can be changed between two commands of one test.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_exec_gates();
    reset_machine_queries();
    testing::no_editor_extension();
    // With no boot grace and no minimum span, the third failure in a row is enough for the
    // recovery to stop the machine. Tests that want the recovery held back raise one of these
    // windows.
    use_runner({.boot_grace = 0s, .min_failure_span = 0s, .kill_grace = 200ms});
  }
  void TearDown() override {
    reset_exec_gates();
    reset_machine_queries();
  }
  // A fresh runner with these windows in place of the test's.
  void use_runner(ManagementRunner::Options options) {
    // The lambdas capture the fixture, so the runner must not call them once the fixture is gone.
    // An empty route_ falls through to the real editor route.
    runner_ = &testing::new_test_runner(
        {.clock = clock_,
         .route = [this](const std::string& command,
                         uint64_t secs) { return route_ ? route_(command, secs) : container_exec_r(command, secs); },
         .http_liveness = [this] { return liveness_.load(); },
         .refresh_environment = [this] { return refresh_(); }},
        options);
  }
  // Builds a new runner and keeps the other windows. The clock is shared, so waits noted through
  // the earlier runner stay in the list.
  void boot_grace(std::chrono::seconds grace) {
    auto options = runner_->options();
    options.boot_grace = grace;
    use_runner(options);
  }
  std::vector<long> waits() { return clock_.waits(); }
  // Builds the expected text with the program's own formatter, from exit code 1 and the line that
  // kPlaneFailure echoes, newline included. Tests then compare only what the runner appends to it.
  std::string message_for(const Args& args) {
    return wsl_error_message(args, 1, "", "Wsl/Service/E_UNEXPECTED\n");
  }

  WorkspaceEnv env_;
  WaitLog clock_;
  // What the runner reaches: the editor route (empty: the real one, with no extension to answer),
  // code-server's answer over HTTP and the environment's rewrite.
  std::function<RouteResult(const std::string& command, uint64_t secs)> route_;
  // Atomic because the runner may ask from another thread than the test's. The default, not_alive,
  // is what permits the recovery to stop the machine.
  std::atomic<HttpLiveness> liveness_{HttpLiveness::not_alive};
  std::function<std::expected<uint32_t, std::string>()> refresh_ = []() -> std::expected<uint32_t, std::string> {
    return std::unexpected("no environment in this test");
  };
  // Points to the runner made last; the fixture does not own it.
  ManagementRunner* runner_ = nullptr;
};

// Sets up each obstacle at once: the user's stop, an open breaker and a turn held by this very
// thread. A query that queued for its turn would never return here.
TEST_F(Runner, QueriesAreAnsweredInProcessPastEveryGateAndTheLock) {
  env_.machine_manager(true, "Velk-Workspace", "running");
  set_user_stopped(true);
  distro_exec_timed_out_at("x", runner_->unix_secs());
  auto held = *wait_command_turn();
  EXPECT_EQ(runner_->run({"-l", "-q"}), "Velk-Workspace\n");
  EXPECT_EQ(runner_->run({"--status"}), "Default Version: 2\nRuntime: systemd-nspawn (Velk Tessaren Linux host)\n");
  EXPECT_EQ(runner_->run({"-l", "--running", "-q"}), "Velk-Workspace\n");
  EXPECT_TRUE(env_.helper_calls().empty());
}

TEST_F(Runner, WithoutAMachineManagerTheHelperAnswersQueries) {
  env_.respond("echo Velk-Workspace");
  EXPECT_EQ(runner_->run({"-l", "-q"}), "Velk-Workspace\n");
  EXPECT_EQ(env_.helper_calls(), (std::vector<std::string>{"-l -q"}));
}

TEST_F(Runner, WorkspaceCommandRunsTheHelperAndIsTracedWhileBooting) {
  // The four bytes are 'o' and 'k', each followed by a zero byte. They must come back as the two
  // characters "ok", without the zeros.
  env_.respond(R"(printf 'o\0k\0')");  // UTF-16 output
  set_distro_boot_in_progress(true);
  EXPECT_EQ(runner_->run(kTrue), "ok");
  EXPECT_EQ(env_.helper_calls(), (std::vector<std::string>{"-d Velk-Workspace -u root -- true"}));
  // One numbered line (the numbering runs on through the process).
  auto trace = testing::lines(testing::read_file(env_.appdata() / "boot-exec-trace.txt"));
  // An assertion rather than an expectation, since the next line indexes the first element.
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_TRUE(trace[0].ends_with(" -d Velk-Workspace -u root -- true")) << trace[0];
}

TEST_F(Runner, UserStoppedRefusesOnlyWorkspaceCommands) {
  set_user_stopped(true);
  auto refused = runner_->run(kTrue);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "tessaren-workspace " + kTrueList + " refused: workspace stopped by user (exec would start the workspace machine)");
  // The variant with input refuses for the same reason but leaves the argument list out of its
  // message.
  auto with_input = runner_->run_with_stdin(kTrue, "x", 5s);
  ASSERT_FALSE(with_input);
  EXPECT_EQ(with_input.error(), "tessaren-workspace refused: workspace stopped by user");
  EXPECT_TRUE(env_.helper_calls().empty());

  // Stopping the machine cannot start it, so the user's stop does not hold this command back.
  EXPECT_TRUE(runner_->run({"--terminate", "Velk-Workspace"}));
  EXPECT_EQ(env_.helper_calls(), (std::vector<std::string>{"--terminate Velk-Workspace"}));
}

TEST_F(Runner, GateRefusalComesBackUnchangedWithoutQueueing) {
  distro_exec_timed_out_at("x", runner_->unix_secs());
  auto held = *wait_command_turn();  // a refused command must not wait for its turn
  auto result = std::async(std::launch::async, [this] { return runner_->run(kTrue); });
  // The 30 s is only a ceiling for a slow computer; the refusal is expected at once, while the
  // turn is still held.
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  auto r = result.get();
  ASSERT_FALSE(r);
  // Only the start is compared, because the remaining hold time that follows depends on the clock.
  EXPECT_TRUE(r.error().starts_with("workspace not answering (a command timed out); not starting 'wsl -d' for another "));
  EXPECT_TRUE(env_.helper_calls().empty());
}

TEST_F(Runner, CommandsWaitForTheirTurn) {
  auto held = *wait_command_turn();
  auto result = std::async(std::launch::async, [this] { return runner_->run({"--export", "Velk-Workspace", "/x.tar"}); });
  // Still pending after 200 ms with no helper call: the command waits before it starts the helper,
  // not after.
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(env_.helper_calls().empty());
  held.release();
  EXPECT_TRUE(result.get());
  EXPECT_EQ(env_.helper_calls().size(), 1u);
}

TEST_F(Runner, OrdinaryErrorReturnsAtOnceClosesTheBreakerAndResetsTheNotes) {
  runner_->note_failure();
  runner_->note_failure();
  // The breaker opens while the admitted command runs; its answer closes it again.
  env_.respond("touch \"$dir/started\"; while [ ! -f \"$dir/go\" ]; do sleep 0.02; done; echo 'no such file' >&2; exit 1");
  auto result = std::async(std::launch::async, [this] { return runner_->run(kTrue); });
  // The order matters: the command has to be past the gate before the breaker opens, or it would
  // be refused. "started" proves that the helper runs, and "go" lets it finish only after the
  // breaker was seen closed to others.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(env_.helper_dir() / "started"); }));
  distro_exec_timed_out_at("another command", runner_->unix_secs());
  EXPECT_FALSE(distro_exec_allowed_at("wsl -d", runner_->unix_secs()));
  testing::write_file(env_.helper_dir() / "go", "");
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tessaren-workspace " + kTrueList + " exited with Some(1): no such file");
  EXPECT_TRUE(distro_exec_allowed_at("wsl -d", runner_->unix_secs()));
  // The two failures noted at the start are wiped although this command failed too: an ordinary
  // error shows that the workspace answers.
  EXPECT_EQ(runner_->fail_streak(), 0u);
  EXPECT_EQ(runner_->failure_span_secs(), 0u);
  EXPECT_EQ(count_of(env_.log(), "[wsl-gate] the workspace answered again: commands resume"), 1u);
  EXPECT_EQ(env_.helper_calls().size(), 1u);
}

TEST_F(Runner, CommandsThatAreNeverRetried) {
  env_.respond(kPlaneFailure);
  for (const Args& args : {Args{"--unregister", "Velk-Workspace"}, Args{"--terminate", "Velk-Workspace"},
                           Args{"--shutdown"}}) {
    auto r = runner_->run(args);
    ASSERT_FALSE(r);
    // The bare message, without a "still failing after" ending, shows that the retry path was not
    // entered. Three commands give three helper calls.
    EXPECT_EQ(r.error(), message_for(args));
  }
  EXPECT_EQ(env_.helper_calls().size(), 3u);
  EXPECT_TRUE(waits().empty());
}

TEST_F(Runner, TimeOutEndsTheWholeGroupAndOpensTheBreaker) {
  // The script leaves a child in the background and records its pid. Ending only the script itself
  // would leave that child running for 30 s.
  env_.respond("sleep 30 & echo $! > \"$dir/bg.pid\"; sleep 30");
  // Long enough for the script to write the pid file, and a fraction so that the "2.5s" form of
  // the message is covered.
  auto r = runner_->run_timeout(kTrue, 2500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tessaren-workspace " + kTrueList + " timed out after 2.5s");
  auto pid_text = testing::read_file(env_.helper_dir() / "bg.pid");
  ASSERT_FALSE(pid_text.empty()) << "the helper did not start its background process in time";
  pid_t background = std::stoi(pid_text);
  EXPECT_TRUE(testing::process_gone(background));
  EXPECT_EQ(runner_->fail_streak(), 1u);
  EXPECT_GT(breaker_until(), runner_->unix_secs());
  EXPECT_EQ(count_of(env_.log(), "[wsl-gate] 'wsl -d' timed out: holding every workspace command for 60s instead of "
                                 "stacking more (trip #1)"),
            1u);
}

TEST_F(Runner, HelperDeclaredStuckAtTheThirdTimeOutAndClearedByTheNextAnswer) {
  std::promise<void> restamped;
  refresh_ = [&]() -> std::expected<uint32_t, std::string> {
    // A promise can be set only once, so a second refresh would throw here.
    restamped.set_value();
    return 7;
  };

  const Args exp{"--export", "Velk-Workspace", "/tmp/x.tar"};
  env_.respond("sleep 30");
  // The third time-out declares the helper stuck; the fourth is there to show that the declaration
  // is not logged again. In the message, 300 ms appears as whole seconds, hence "(0s)".
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(runner_->run_timeout(exp, 300ms));
  EXPECT_TRUE(runner_->wedged());
  const std::string declared =
      "[machine] WORKSPACE_HELPER_STUCK declared: 3 consecutive workspace helper timeouts (last: tessaren-workspace "
      "[\"--export\", \"Velk-Workspace\", \"/tmp/x.tar\"] (0s)). The helper (sudo -n " +
      env_.helper_path().string() +
      ") is not answering; the machine itself may be fine. Suppressing non-essential helper calls; workspace health "
      "falls back to HTTP probes.";
  EXPECT_EQ(count_of(env_.log(), declared), 1u);
  EXPECT_EQ(count_of(env_.log(), "WORKSPACE_HELPER_STUCK declared"), 1u);

  env_.respond("echo done");
  EXPECT_EQ(runner_->run(exp), "done\n");
  EXPECT_FALSE(runner_->wedged());
  EXPECT_EQ(count_of(env_.log(),
                     "[machine] WORKSPACE_HELPER_STUCK cleared: the workspace helper is answering again"),
            1u);
  ASSERT_EQ(restamped.get_future().wait_for(30s), std::future_status::ready);
  // The log line is written after the refresh has returned, so the future being ready does not yet
  // mean that the line is there.
  EXPECT_TRUE(eventually([&] { return count_of(env_.log(), "[machine] post-wedge env re-stamp ok (7 vars)") == 1; }));
}

TEST_F(Runner, ManagementPlaneFailureInTheBootGraceOnlyObserves) {
  boot_grace(3600s);
  env_.respond(kPlaneFailure);
  auto r = runner_->run(kTrue);
  const std::string m = message_for(kTrue);
  ASSERT_FALSE(r);
  // The reason names the whole seconds since this process's start: read them back from the error.
  const std::string tail = " s after boot, so nothing was restarted)";
  const std::string head = m + " (still failing after 3 retries; ";
  // Both ends must match before the number is cut out, since the length is computed by subtracting
  // them from the size.
  ASSERT_TRUE(r.error().starts_with(head) && r.error().ends_with(tail)) << r.error();
  const std::string secs = r.error().substr(head.size(), r.error().size() - head.size() - tail.size());
  ASSERT_FALSE(secs.empty());
  EXPECT_EQ(secs.find_first_not_of("0123456789"), std::string::npos);

  // One first attempt and three retries. No fourth wait and no terminate follow, because the grace
  // period rules out the recovery.
  EXPECT_EQ(env_.helper_calls().size(), 4u);
  EXPECT_EQ(waits(), (std::vector<long>{2, 5, 15}));
  // The retry lines carry only the first 70 characters of the message, while the returned error
  // carries all of it.
  const std::string l70 = m.substr(0, 70);
  auto log = env_.log();
  for (auto [n, w] : {std::pair{1, 2}, std::pair{2, 5}, std::pair{3, 15}}) {
    EXPECT_EQ(count_of(log, fmt::format("[machine] {} failed on the management plane ({}); retry {}/3 in {} s ({} s "
                                        "after boot: observe only)",
                                        kTrueList, l70, n, w, secs)),
              1u);
  }
  EXPECT_EQ(count_of(log, "stopping Velk-Workspace"), 0u);
  // Four failed attempts of one command trip the breaker once, not four times.
  EXPECT_EQ(count_of(log, "[wsl-gate] 'wsl -d (management plane)' timed out"), 1u);
}

// A numbered answer belongs to that helper call alone. Call 3 is the second retry, so the waits
// stop at 2 and 5 and the 15 s one is not reached.
TEST_F(Runner, RetryThatAnswers) {
  env_.respond(kPlaneFailure, 1);
  env_.respond(kPlaneFailure, 2);
  env_.respond("echo fine", 3);
  EXPECT_EQ(runner_->run(kTrue), "fine\n");
  EXPECT_EQ(count_of(env_.log(), "[machine] " + kTrueList + " answered on retry 2"), 1u);
  EXPECT_EQ(runner_->fail_streak(), 0u);
  EXPECT_EQ(waits(), (std::vector<long>{2, 5}));
}

TEST_F(Runner, RecoveryStopsTheMachineAtMostOnceIn300Seconds) {
  // Calls 1 to 4 are the first attempt and its three retries; the recovery then uses call 5 for
  // the stop and call 6 for one more attempt.
  for (int call = 1; call <= 4; ++call) env_.respond(kPlaneFailure, call);
  env_.respond("exit 0", 5);             // the recovery terminate
  env_.respond("echo recovered", 6);     // the last attempt
  EXPECT_EQ(runner_->run(kTrue), "recovered\n");
  auto calls = env_.helper_calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[4], "--terminate Velk-Workspace");
  EXPECT_EQ(calls[5], "-d Velk-Workspace -u root -- true");
  // The first three waits precede the retries; the 4 s one belongs to the recovery.
  EXPECT_EQ(waits(), (std::vector<long>{2, 5, 15, 4}));
  auto log = env_.log();
  // The span of the failures varies from run to run, so the line is matched around its number.
  EXPECT_EQ(testing::count_lines_with_number(log, "[machine] 4 consecutive failures over ",
                                             " s and code-server not answering over HTTP: stopping Velk-Workspace "
                                             "(this machine only, nothing else on this computer)"),
            1u);
  EXPECT_EQ(count_of(log, "[cmd] $ sudo -n " + env_.helper_path().string() +
                              " --terminate Velk-Workspace   (machinectl poweroff Velk-Workspace, then waits until it "
                              "is gone)"),
            1u);
  EXPECT_EQ(count_of(log, "[machine] RECOVERED after terminating Velk-Workspace: " + kTrueList + " succeeded"), 1u);

  // Failing again at once: no second stop within 300 s.
  std::filesystem::remove(env_.helper_dir() / "calls.log");
  // Removing calls.log empties the list of calls, but the numbering of answers goes on from 7. The
  // four calls counted below are thus this command's own, with no terminate among them.
  for (int call = 7; call <= 10; ++call) env_.respond(kPlaneFailure, call);
  auto again = runner_->run(kTrue);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), message_for(kTrue) + " (still failing after 3 retries)");
  EXPECT_EQ(env_.helper_calls().size(), 4u);
}

TEST_F(Runner, RecoveryThatFailsAfterTheStop) {
  // An answer without a number serves the calls that have none of their own: here all but call 5,
  // so the attempt after the stop fails as well.
  env_.respond(kPlaneFailure);
  env_.respond("exit 0", 5);
  auto r = runner_->run(kTrue);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), message_for(kTrue) + " (still failing after 3 retries and a terminate of Velk-Workspace)");
  EXPECT_EQ(env_.helper_calls().size(), 6u);
}

TEST_F(Runner, NoStopWhileCodeServerAnswers) {
  // An editor that still answers proves that the machine is alive, and a stop would take it down,
  // so failures alone do not suffice.
  liveness_ = HttpLiveness::alive;
  env_.respond(kPlaneFailure);
  auto r = runner_->run(kTrue);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), message_for(kTrue) + " (still failing after 3 retries)");
  EXPECT_EQ(count_of(env_.log(), "[machine] management plane failing but code-server answers over HTTP: leaving "
                                 "everything alone"),
            1u);
  for (const auto& call : env_.helper_calls()) EXPECT_NE(call, "--terminate Velk-Workspace");
}

TEST_F(Runner, NoStopBeforeTheFailuresSpanTheMinimum) {
  // A span no test run reaches, so a slow machine can't make the failures look old enough.
  auto options = runner_->options();
  options.min_failure_span = 24h;
  use_runner(options);
  env_.respond(kPlaneFailure);
  auto r = runner_->run(kTrue);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), message_for(kTrue) + " (still failing after 3 retries)");
  // Four calls: the attempt and its retries, without a terminate or a sixth call.
  EXPECT_EQ(env_.helper_calls().size(), 4u);
}

TEST_F(Runner, EditorRouteServesAManagementPlaneFailure) {
  std::vector<std::pair<std::string, uint64_t>> routed;
  RouteResult answer = RouteResult::output("via editor\n");
  // Captures answer by reference, so assigning to it below changes what the next command gets from
  // the route.
  route_ = [&](const std::string& command, uint64_t secs) {
    routed.emplace_back(command, secs);
    return answer;
  };
  env_.respond(kPlaneFailure);
  const std::string l60 = message_for(kTrue).substr(0, 60);

  EXPECT_EQ(runner_->run_timeout(kTrue, 2s), "via editor\n");
  ASSERT_EQ(routed.size(), 1u);
  // The part after "--" is quoted and, for root, put behind sudo. The limit of 2 s is raised to 5
  // for the route, while the 90 s further down passes unchanged.
  EXPECT_EQ(routed[0], (std::pair<std::string, uint64_t>{"sudo -n 'true'", 5}));
  EXPECT_EQ(count_of(env_.log(), "[machine] " + kTrueList + ": WSL's exec plane answered '" + l60 +
                                     "', ran it through the editor route instead (ok)"),
            1u);

  answer = RouteResult::failure("exit 3: nope");
  auto failed = runner_->run_timeout(kTrue, 90s);
  ASSERT_FALSE(failed);
  // A failure of the command itself is final: its text comes back without a prefix, and no retry
  // follows, as the empty list of waits shows.
  EXPECT_EQ(failed.error(), "exit 3: nope");
  EXPECT_EQ(routed.back().second, 90u);
  EXPECT_EQ(count_of(env_.log(), "ran it through the editor route instead (the command itself failed)"), 1u);
  EXPECT_TRUE(waits().empty());

  // Not usable: the retries follow. Not a workspace command: no route attempt at all.
  answer = RouteResult::unusable(RouteResult::Unusable::refused);
  // The long grace keeps the retries from ending in a stop of the machine. This also makes a new
  // runner, but routed and the noted waits carry over.
  boot_grace(3600s);
  EXPECT_FALSE(runner_->run(kTrue));
  EXPECT_EQ(waits().size(), 3u);
  size_t before = routed.size();
  EXPECT_FALSE(runner_->run({"--import", "Velk-Workspace", "/d", "/t.tar"}));
  EXPECT_EQ(routed.size(), before);
}

// The injected failure replaces the helper call, so the helper sees nothing, and the route then
// serves the command as after a real failure.
TEST_F(Runner, FaultInjectionWhileTheRouteIsUp) {
  testing::ScopedEnv fail("TD_TEST_WSL_FAIL", "120");
  route_ = [](const std::string&, uint64_t) { return RouteResult::output("route\n"); };
  EXPECT_EQ(runner_->run(kTrue), "route\n");
  EXPECT_TRUE(env_.helper_calls().empty());
  auto log = env_.log();
  EXPECT_EQ(count_of(log, "[machine] TD_TEST_WSL_FAIL: injecting a management-plane failure for wsl " + kTrueList), 1u);
  const std::string injected_m = "tessaren-workspace " + kTrueList +
                                 " exited with Some(1): Wsl/Service/E_UNEXPECTED (injected by TD_TEST_WSL_FAIL)";
  EXPECT_EQ(count_of(log, "WSL's exec plane answered '" + injected_m.substr(0, 60) + "'"), 1u);

  // Other commands are not injected on their first attempt.
  env_.respond("echo exported");
  EXPECT_EQ(runner_->run({"--export", "Velk-Workspace", "/x.tar"}), "exported\n");
}

TEST_F(Runner, FaultInjectionReachesTheRetries) {
  // Blanks around the number and a leading plus are accepted.
  testing::ScopedEnv fail("TD_TEST_WSL_FAIL", " +120 ");
  boot_grace(3600s);
  auto r = runner_->run(kTrue);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(injected by TD_TEST_WSL_FAIL) (still failing after 3 retries; "), std::string::npos);
  // An empty list of calls shows that the three retries were injected too, not only the first
  // attempt.
  EXPECT_TRUE(env_.helper_calls().empty());
}

TEST_F(Runner, FaultInjectionValuesThatDisableIt) {
  env_.respond("echo real");
  // Negative, not a number, a fraction, empty, blank, too large for 64 bits, and zero: with each
  // of them the real helper must answer.
  for (const char* value : {"-5", "abc", "1.5", "", " ", "99999999999999999999999", "0"}) {
    testing::ScopedEnv fail("TD_TEST_WSL_FAIL", value);
    EXPECT_EQ(runner_->run(kTrue), "real\n") << value;
  }
}

TEST_F(Runner, RunWithStdin) {
  env_.capture_stdin();
  env_.respond("echo stored");
  EXPECT_EQ(runner_->run_with_stdin(kTrue, "key=abc\n", 10s), "stored\n");
  EXPECT_EQ(env_.helper_stdin(1), "key=abc\n");

  env_.respond("echo ' bad thing ' >&2; exit 2");
  auto failed = runner_->run_with_stdin(kTrue, "x", 10s);
  ASSERT_FALSE(failed);
  // This variant reports only the exit code and the trimmed stderr, without the arguments.
  EXPECT_EQ(failed.error(), "exit Some(2): bad thing");

  env_.respond("sleep 30");
  // Kept for last: the time-out opens the breaker, so a further workspace command in this test
  // would be refused.
  auto timed_out = runner_->run_with_stdin(kTrue, "x", 300ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "tessaren-workspace timed out after 300ms");
  EXPECT_FALSE(distro_exec_allowed_at("wsl -d", runner_->unix_secs()));
}

TEST_F(Runner, HelperThatCannotStart) {
  testing::ScopedEnv path("PATH", env_.bin_dir().string());  // no sudo on it
  auto r = runner_->run(kTrue);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "tessaren-workspace " + kTrueList + " spawn failed: No such file or directory");
  // A helper that did not start says nothing about the workspace, so the failure is not counted
  // towards a recovery.
  EXPECT_EQ(runner_->fail_streak(), 0u);
  auto s = runner_->run_with_stdin(kTrue, "x", 5s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "tessaren-workspace spawn failed: No such file or directory");
  auto t = runner_->terminate_machine();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "No such file or directory");
}

// The exit code 3 is ignored; only a helper that cannot be started makes terminate_machine fail,
// as in the test before.
TEST_F(Runner, TerminateDistroSucceedsWheneverTheHelperRan) {
  env_.respond("exit 3");
  EXPECT_TRUE(runner_->terminate_machine());
  EXPECT_EQ(env_.helper_calls(), (std::vector<std::string>{"--terminate Velk-Workspace"}));
}

TEST_F(Runner, BootGraceReason) {
  boot_grace(3600s);
  auto since_boot = runner_->boot_grace_reason();
  ASSERT_TRUE(since_boot);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - runner_->boot_at()).count();
  // The expected age is taken after the call, so a second may have passed in between: a reason of
  // 41 s against 42 s here is still right.
  EXPECT_TRUE(*since_boot == fmt::format("{} s after boot", secs) || *since_boot == fmt::format("{} s after boot", secs - 1))
      << *since_boot;
  // With the grace since the start at zero, the reason can come only from the relaunch file.
  boot_grace(0s);
  EXPECT_EQ(runner_->boot_grace_reason(), std::nullopt);  // no relaunch file

  std::filesystem::create_directories(env_.appdata());
  auto relaunch = env_.appdata() / "update-relaunch.json";
  uint64_t now = runner_->unix_secs();
  testing::write_file(relaunch, fmt::format(R"({{"at": {}}})", now - 100));
  auto reason = runner_->boot_grace_reason();
  ASSERT_TRUE(reason);
  EXPECT_TRUE(*reason == "100 s after an update relaunch" || *reason == "101 s after an update relaunch") << *reason;

  testing::write_file(relaunch, fmt::format(R"({{"at": {}}})", now + 50));  // in the future: age 0
  // A time 50 s ahead would give a negative age; it is held at 0 and still counts as a recent
  // relaunch.
  EXPECT_EQ(runner_->boot_grace_reason(), "0 s after an update relaunch");

  // Values that give no grace: too old (400 s, where 100 s still counted), negative, a string,
  // zero, a missing key, text that is not JSON, and a fraction.
  for (std::string text : {fmt::format(R"({{"at": {}}})", now - 400), std::string(R"({"at": -5})"),
                           std::string(R"({"at": "123"})"), std::string(R"({"at": 0})"), std::string("{}"),
                           std::string("not json"), std::string(R"({"at": 1.5})")}) {
    testing::write_file(relaunch, text);
    EXPECT_EQ(runner_->boot_grace_reason(), std::nullopt) << text;
  }
}

TEST_F(Runner, NotesAndTerminatePolicy) {
  EXPECT_FALSE(runner_->terminate_policy_allows());
  runner_->note_failure();
  runner_->note_failure();
  EXPECT_FALSE(runner_->terminate_policy_allows());  // streak of 2
  runner_->note_failure();
  // The refusals above did not use up the permission. This yes does: asking is what starts the 300
  // s, so a caller must ask only when it is about to stop the machine.
  EXPECT_TRUE(runner_->terminate_policy_allows());
  EXPECT_FALSE(runner_->terminate_policy_allows());  // once per 300 s
  runner_->note_ok();
  EXPECT_EQ(runner_->fail_streak(), 0u);
  EXPECT_EQ(runner_->failure_span_secs(), 0u);
}

}  // namespace
}  // namespace td::workspace
