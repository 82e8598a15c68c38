#include "core/workspace/exec/editor_wake.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "core/workspace/exec/extension_ports.h"
#include "net/loopback_test_support.h"
#include "support/test_clock.h"
#include "workspace/code_server_socket_standin.h"
#include "workspace/extension_standin.h"

namespace td::workspace::testing {
namespace {

class EditorWake : public ExtensionClientTest {};

TEST_F(EditorWake, HoldOnlyGrows) {
  EXPECT_FALSE(webviews_awake_held());
  keep_webviews_awake_for(60);
  auto until = webview_hold_until_ms();
  keep_webviews_awake_for(5);
  EXPECT_EQ(webview_hold_until_ms(), until);
  EXPECT_TRUE(webviews_awake_held());
  keep_webviews_awake_for(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(webview_hold_until_ms(), std::numeric_limits<uint64_t>::max());
}

TEST_F(EditorWake, OnScreenReturnsAfterTheHold) {
  wake_editor_for_work(60);
  EXPECT_TRUE(webviews_awake_held());
  EXPECT_EQ(count_of(env_.log(), "[hidden-quiet]"), 0u);
}

TEST_F(EditorWake, OffScreenWaitsForTheEditor) {
  set_main_window_off_screen(true);
  settings_.wake_limit = 300ms;
  settings_.wake_interval = 50ms;
  apply();
  wake_editor_for_work(1);
  EXPECT_EQ(count_of(env_.log(), "[hidden-quiet] woke the window for work, but the editor did not answer within 0 s"),
            1u)
      << env_.log();

  auto& host = start_on(0);
  clear_velk_vscode_port_cache();
  wake_editor_for_work(1);
  EXPECT_EQ(count_of(env_.log(), fmt::format("[hidden-quiet] woke the editor for work: :{} answered after ~0 s",
                                             host.port())),
            1u)
      << env_.log();
}

// The client waits and reads the time on the clock it was handed: the whole wake passes at once on a
// clock that skips its waits, and the web-view hold counts from that clock's wall time.
TEST_F(EditorWake, WaitsAndHoldsOnTheHandedClock) {
  td::test::TestClock clock;
  settings_.clock = &clock;
  settings_.wake_limit = 20s;
  settings_.wake_interval = 1s;
  apply();
  set_main_window_off_screen(true);
  const auto before = clock.now();
  const uint64_t wall_ms = clock.unix_ms();
  wake_editor_for_work(60);
  EXPECT_EQ(count_of(env_.log(), "[hidden-quiet] woke the window for work, but the editor did not answer within 20 s"),
            1u)
      << env_.log();
  EXPECT_EQ(clock.now() - before, 20s);
  EXPECT_EQ(webview_hold_until_ms(), wall_ms + 60'000);
  EXPECT_TRUE(webviews_awake_held());
}

// The wake handed its settings reaches the host they name and waits on their clock, whatever the
// slot holds.
TEST_F(EditorWake, TheHandedSettingsWakeWithoutTheSlot) {
  auto& host = start_on(0);
  td::test::TestClock clock;
  ExtensionSettings handed = settings_;
  handed.candidates = {host.port()};
  handed.clock = &clock;
  handed.wake_limit = 20s;
  handed.wake_interval = 1s;
  // The slot names only ports nobody answers on, on the system clock.
  settings_.candidates = {free_port()};
  apply();
  set_main_window_off_screen(true);
  const uint64_t wall_ms = clock.unix_ms();
  wake_editor_for_work_with(handed, 60);
  EXPECT_EQ(count_of(env_.log(), fmt::format("[hidden-quiet] woke the editor for work: :{} answered after ~0 s",
                                             host.port())),
            1u)
      << env_.log();
  EXPECT_EQ(webview_hold_until_ms(), wall_ms + 60'000);
}

TEST_F(EditorWake, DetachedHostDoesNotEndTheWait) {
  set_main_window_off_screen(true);
  settings_.wake_limit = 300ms;
  settings_.wake_interval = 50ms;
  apply();
  start_on(0, {.detached = true});
  wake_editor_for_work(1);
  EXPECT_EQ(count_of(env_.log(), "but the editor did not answer within"), 1u);
}

TEST_F(EditorWake, RouteWaitSkipsWhenCodeServerIsClosedAndEndsOnceTheRouteAnswered) {
  // code-server's own socket tells whether it runs: the editor port is the front's, open either way.
  std::optional<CodeServerSocketStandIn> code_server;
  {
    ScopedEnv nowhere("TD_TEST_CODE_SERVER_SOCKET", "/nonexistent/code-server.sock");
    EXPECT_FALSE(linux_wait_for_editor_route(5s));  // nothing on the socket: at once
  }
  code_server.emplace();
  ASSERT_TRUE(code_server->listening());
  set_editor_exec_ok(EditorExecVerdict{false, std::chrono::steady_clock::now()});
  std::thread other([] {
    std::this_thread::sleep_for(100ms);
    set_editor_exec_ever_ok();  // another task's request succeeded
  });
  EXPECT_TRUE(linux_wait_for_editor_route(5s));
  other.join();
}

TEST(WorkspaceProcess, OnlyProcessesOfTheMachineCount) {
  char tmpl[] = "/tmp/td-proc-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path root = tmpl;
  auto proc = [&](const std::string& pid, const std::string& cgroup, const std::string& cmdline) {
    fs::create_directories(root / pid);
    write_file(root / pid / "cgroup", cgroup);
    write_file(root / pid / "cmdline", cmdline);
  };
  proc("10", "0::/user.slice/user-1000.slice\n", std::string("code-server\0--bind\0", 19));
  proc("20", "0::/machine.slice/systemd-nspawn@Velk-Workspace.service/payload\n",
       std::string("node\0/usr/lib/code-server\0", 26));
  proc("self", "0::/machine.slice/x\n", "velk-agent");
  // A process that ended during the scan: its files open but fail their read (a folder in place
  // of a file fails the same way). It is passed over, not thrown out of the scan.
  fs::create_directories(root / "30" / "cgroup");
  fs::create_directories(root / "30" / "cmdline");
  EXPECT_TRUE(workspace_has_process_in(root, "/usr/lib/code-server"));
  EXPECT_FALSE(workspace_has_process_in(root, "--bind"));
  EXPECT_FALSE(workspace_has_process_in(root, "velk-agent"));
  EXPECT_TRUE(workspace_has_process_in(root, std::string("node\0/usr", 9)));
  EXPECT_FALSE(workspace_has_process_in(root / "missing", "node"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace td::workspace::testing
