// The sweep of orphaned editor extension hosts: the ending script on a throwaway process tree of
// an unprivileged user, the sweep through a stand-in root helper, its retries and log lines, and
// the recovery of the main page that uses it.

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/tasks.h"
#include "shell/recording_app_shell.h"
#include "supervision_test_support.h"
#include "support/requirement.h"
#include "webview/supervision/orphan_sweep.h"
#include "webview/supervision/page_recovery.h"

namespace td::webview {
namespace {

using namespace std::chrono_literals;

template <class T>
T run_task(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(base::task_executor(), std::move(task), boost::asio::use_future).get();
}

template <class Fn>
bool eventually(Fn done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::size_t reloads_asked(const shell::RecordingAppShell& app) {
  std::size_t n = 0;
  for (const auto& call : app.calls_of("emit")) n += call.event == "reload-vscode-iframe";
  return n;
}

// The ending script, run as an unprivileged user on processes of that user. Each test has a user of
// its own: the script ends every old host of its user, so two tests running at once under one uid
// would end each other's hosts.
class EndingScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) TD_REQUIREMENT_MISSING() << "needs root (setpriv to a user of the test's own)";
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    uid_ = std::to_string(4321 + std::hash<std::string>{}(name) % 1000);
  }
  base::ChildLaunch as_user(std::vector<std::string> argv) {
    base::ChildLaunch launch;
    launch.argv = {"setpriv", "--reuid", uid_, "--regid", uid_, "--clear-groups", "--"};
    launch.argv.insert(launch.argv.end(), argv.begin(), argv.end());
    launch.cwd = "/";
    return launch;
  }
  // An extension host (by its command line) with two processes under it. Like a real one it outlives
  // its children: the sweep ends them first, and a shell that then ended by itself before its own
  // signal came would look like a host the sweep never ended (the exec keeps its process).
  base::Child start_host() {
    auto launch = as_user({"/bin/bash", "-c", "sleep 1000 & sleep 1000 & wait; exec sleep 1000", "bootstrap-fork",
                           "--type=extensionHost"});
    launch.stdout_mode = base::OutputMode::discard;
    launch.stderr_mode = base::OutputMode::discard;
    auto child = base::Child::spawn(launch);
    EXPECT_TRUE(child);
    // Both sleeps are up before the script looks.
    EXPECT_TRUE(eventually([&] {
      return test::proc_text("/proc/" + std::to_string(child->pid()) + "/task/" + std::to_string(child->pid()) +
                             "/children")
                 .size() >= 3;
    }));
    return std::move(*child);
  }
  std::string run_script(std::uint64_t cut) {
    auto launch = as_user({"/usr/bin/python3", "-", std::to_string(cut)});
    launch.stdin_data = end_orphans_script();
    auto result = base::run(launch, 60s);
    EXPECT_TRUE(result && result->success()) << (result ? result->err : result.error());
    return result ? result->out : "";
  }
  std::string uid_;
};

TEST_F(EndingScript, EndsAHostFromBeforeTheCutWithEverythingUnderIt) {
  auto host = start_host();
  const pid_t pid = host.pid();
  const std::string out = run_script(unix_seconds_now(base::system_clock()) + 1);
  EXPECT_EQ(out, "ended 1 host(s) [" + std::to_string(pid) + "] and 2 process(es) under them: sleep\n");
  auto result = host.wait();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->exit_code == 0);  // ended by a signal
}

TEST_F(EndingScript, LeavesAHostThatStartedAfterTheCut) {
  auto host = start_host();
  EXPECT_EQ(run_script(unix_seconds_now(base::system_clock()) - 60), "none\n");
  EXPECT_EQ(::kill(host.pid(), 0), 0);
}

class SweepThroughTheHelper : public ::testing::Test {
 protected:
  void SetUp() override { helper_.capture_stdin(); }
  test::LogFile log_;
  test::FakeHelper helper_;
  // Real waits, shortened: the time limit races a real helper run.
  OrphanSweep sweep_{{.clock = base::system_clock()}, {.sweep_limit = 3000ms, .attempt_gap = 10ms}};
  std::shared_ptr<shell::RecordingAppShell> app_ = std::make_shared<shell::RecordingAppShell>();
};

TEST_F(SweepThroughTheHelper, TheScriptGoesInOnStandardInputAndItsLastLineComesBack) {
  helper_.respond("echo 'Velk-Workspace'", 1);
  helper_.respond("echo 'some warning'; echo 'ended 1 host(s) [5] and 0 process(es) under them: -'", 2);
  const auto line = sweep_blocking(1700000000);
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, "ended 1 host(s) [5] and 0 process(es) under them: -");
  EXPECT_EQ(helper_.calls(), "-l --running -q\n-d Velk-Workspace -u velk -- timeout 40 python3 - 1700000000\n");
  EXPECT_EQ(helper_.stdin_of(2), end_orphans_script());
}

TEST_F(SweepThroughTheHelper, FailuresAndAStoppedWorkspace) {
  struct Case {
    std::string listing, script;
    std::expected<std::string, std::string> want;
  };
  const Case cases[] = {
      {"echo 'Other-Machine'", "", std::string("none (workspace not running)")},
      {"echo 'sudo: a password is required' >&2; exit 1", "",
       std::unexpected(std::string("exit Some(1): sudo: a password is required"))},
      {"echo ' Velk-Workspace '", "echo 'Traceback: boom' >&2; exit 3",
       std::unexpected(std::string("exit Some(3): Traceback: boom"))},
      {"echo Velk-Workspace", "kill -KILL $$", std::unexpected(std::string("exit None: "))},
  };
  for (const auto& c : cases) {
    test::FakeHelper helper;
    helper.respond(c.listing, 1);
    helper.respond(c.script, 2);
    EXPECT_EQ(sweep_blocking(10), c.want) << c.listing;
  }
}

TEST_F(SweepThroughTheHelper, ARefusingSudoIsLoggedOnceAtTheLastAttempt) {
  helper_.respond("echo 'sudo: a password is required' >&2; exit 1");
  run_task(sweep_.sweep_until_done(app_, kLaunchSweepReason, 10, 5));
  std::string five;
  for (int i = 0; i < 5; ++i) five += "-l --running -q\n";
  EXPECT_EQ(helper_.calls(), five);
  EXPECT_EQ(log_.count("sweep failed"), 1u);
  EXPECT_TRUE(log_.has("[orphans] at launch, extension hosts from before this Tessaren: sweep failed: exit Some(1): sudo: a password is required"));
  EXPECT_EQ(reloads_asked(*app_), 0u);
}

TEST_F(SweepThroughTheHelper, AnEndedHostIsLoggedAndTheEditorFrameReloaded) {
  helper_.respond("echo 'sudo: a password is required' >&2; exit 1", 1);
  helper_.respond("echo Velk-Workspace", 2);
  helper_.respond("echo 'ended 1 host(s) [4120] and 2 process(es) under them: node, sleep'", 3);
  run_task(sweep_.sweep_until_done(app_, kLaunchSweepReason, 10, 120));
  EXPECT_TRUE(log_.has("[orphans] at launch, extension hosts from before this Tessaren: ended 1 host(s) [4120] and 2 process(es) under them: node, sleep"));
  EXPECT_FALSE(log_.has("sweep failed"));
  ASSERT_EQ(reloads_asked(*app_), 1u);
  EXPECT_EQ(app_->calls_of("emit")[0].payload,
            (nlohmann::json{{"reason", "ended a previous window's extension host (linux)"}}));
}

TEST_F(SweepThroughTheHelper, NothingToEndOrNoWorkspaceIsQuiet) {
  for (const std::string& listing : {std::string("echo Velk-Workspace"), std::string("true")}) {
    test::FakeHelper helper;
    helper.respond(listing, 1);
    helper.respond("echo none", 2);
    run_task(sweep_.sweep_until_done(app_, kLaunchSweepReason, 10, 120));
    EXPECT_EQ(helper.calls().find("-l --running -q\n-l"), std::string::npos);  // one attempt was enough
  }
  EXPECT_FALSE(log_.has("[orphans]"));
  EXPECT_EQ(reloads_asked(*app_), 0u);
}

TEST_F(SweepThroughTheHelper, AHelperThatHangsIsAbandonedAtTheLimit) {
  helper_.respond("sleep 5");
  run_task(sweep_.sweep_until_done(app_, "testing", 10, 2));
  EXPECT_EQ(log_.count("[orphans] testing: the sweep did not finish in 60 s"), 1u);
}

TEST(PageRecoveryText, TheNoticeNamesMemoryWhenItRanOut) {
  const PageEnd memory_limit{PageEnd::Cause::exceeded_memory_limit, "ExceededMemoryLimit"};
  const PageEnd crashed{PageEnd::Cause::crashed, "Crashed"};
  EXPECT_EQ(display_restart_message(memory_limit, 0.5), "Tessaren's display process ran out of memory and was restarted");
  EXPECT_EQ(display_restart_message(crashed, 0.40), "Tessaren's display process stopped and was restarted");
  EXPECT_EQ(display_restart_message(crashed, 0.10), "Tessaren's display process ran out of memory and was restarted");
  EXPECT_EQ(display_restart_message(crashed, std::nullopt), "Tessaren's display process stopped and was restarted");
  // A cause is told by its code: a name that speaks of memory does not make it the memory limit.
  EXPECT_EQ(display_restart_message({PageEnd::Cause::other, "memory"}, 0.5),
            "Tessaren's display process stopped and was restarted");
}

TEST_F(SweepThroughTheHelper, TheMainPageRecoversAndARepeatWaits) {
  const MemoryPressure memory;  // this machine's /proc, as the program's
  PageRecovery recovery({.sweep = sweep_, .clock = base::system_clock(), .memory = memory},
                        {.repeat_delay = 300ms, .notice_delay = 10ms, .later_sweeps = 3});
  helper_.respond("echo 'sudo: a password is required' >&2; exit 1");
  recovery.on_web_process_terminated(nullptr, {PageEnd::Cause::exceeded_memory_limit, "ExceededMemoryLimit"}, app_);
  ASSERT_TRUE(eventually([&] { return log_.has("sweep failed"); }));
  EXPECT_TRUE(log_.has("[orphans] the main window's web process ended (ExceededMemoryLimit); recovering the page"));
  EXPECT_TRUE(log_.has("[orphans] main window page reloaded after its web process ended"));
  EXPECT_FALSE(log_.has("ended again within 30 s"));
  // The first sweep says nothing (not its last); the three later ones log once, at their last.
  EXPECT_EQ(log_.count("[orphans] the page died, its extension hosts: sweep failed: exit Some(1): sudo: a password is required"), 1u);
  const std::string calls = helper_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 4);
  ASSERT_TRUE(eventually([&] {
    for (const auto& call : app_->calls_of("emit")) {
      if (call.event == "td-toast") return true;
    }
    return false;
  }));
  for (const auto& call : app_->calls_of("emit")) {
    if (call.event != "td-toast") continue;
    EXPECT_EQ(call.payload, (nlohmann::json{{"message", "Tessaren's display process ran out of memory and was restarted"},
                                            {"type", "warning"},
                                            {"duration", 10000}}));
  }

  helper_.respond("true");  // the workspace is not running now
  recovery.on_web_process_terminated(nullptr, {PageEnd::Cause::crashed, "Crashed"}, app_);
  EXPECT_TRUE(log_.has("[orphans] it ended again within 30 s: reloading in 30 s instead of at once"));
  ASSERT_TRUE(eventually([&] { return log_.count("main window page reloaded") == 2; }));
  // The second notice has gone out: no task of the recovery still uses the sweep of this test.
  ASSERT_TRUE(eventually([&] {
    std::size_t notices = 0;
    for (const auto& call : app_->calls_of("emit")) notices += call.event == "td-toast" ? 1 : 0;
    return notices == 2;
  }));
}

}  // namespace
}  // namespace td::webview
