// POST /app/restart and /app/relaunch-frontend over real HTTP: the answer leaves first, then the
// relaunch thread marks the relaunch, relaunches and ends the application (or has the shell
// restart it when no relaunch could be arranged).

#include "app/lifecycle/restart_routes.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/lifecycle/relaunch.h"
#include "base/process_stores.h"
#include "control/dispatch_harness.h"
#include "net/http_client.h"
#include "shell/recording_app_shell.h"
#include "support/test_clock.h"

namespace td::app {
namespace {

using namespace std::chrono_literals;

std::atomic<int> relaunches{0};
std::atomic<bool> relaunch_works{true};
bool fake_relaunch() {
  ++relaunches;
  return relaunch_works.load();
}

bool await_call(const shell::RecordingAppShell& shell, std::string_view kind) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (shell.calls_of(kind).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(RestartRoutes, TheAnswerLeavesFirstThenTheApplicationRelaunches) {
  // Manual time: the relaunch's pause ends only when the test moves the clock past it.
  test::TestClock clock(test::TestClock::Mode::manual);
  Relaunch relaunch({.relaunch = &fake_relaunch, .clock = clock});
  install_restart_routes(relaunch);
  struct Case {
    std::string path;
    std::string thread_header;  // empty: not sent
    bool relaunch_works;
    std::string answer_member;
    std::string log_line;
    std::string shell_call;
  };
  const Case cases[] = {
      {"/app/restart", "T-7", true, "restarting_in_ms", "[exit] control API POST /app/restart by thread T-7: kill + respawn",
       "exit"},
      {"/app/restart", "", false, "restarting_in_ms", "[exit] control API POST /app/restart: kill + respawn", "restart"},
      {"/app/relaunch-frontend", "T-8", true, "relaunching_in_ms",
       "[exit] control API POST /app/relaunch-frontend: kill + respawn", "exit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.thread_header);
    auto shell = std::make_shared<shell::RecordingAppShell>();
    test::DispatchHarness harness(shell);
    relaunch_works = c.relaunch_works;
    const int before = relaunches.load();
    net::HttpRequest request;
    request.method = "POST";
    request.url = harness.url(c.path);
    request.body = "{}";
    request.headers.add("Content-Type", "application/json");
    if (!c.thread_header.empty()) request.headers.add("x-velk-ai-thread", c.thread_header);
    auto answer = net::fetch(request);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(clock.wait_until_waiting(1));  // the relaunch waits out its pause
    EXPECT_EQ(relaunches.load(), before);        // nothing has happened yet
    const auto body = nlohmann::json::parse(answer->body);
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body[c.answer_member], 600);
    EXPECT_TRUE(body["_hints"]["note"].is_string());

    clock.advance(599ms);
    EXPECT_EQ(clock.waiting(), 1u);  // 600 ms, not less
    EXPECT_EQ(relaunches.load(), before);
    clock.advance(1ms);
    ASSERT_TRUE(await_call(*shell, c.shell_call));
    EXPECT_EQ(relaunches.load(), before + 1);
    EXPECT_TRUE(base::is_relaunching());
    if (c.shell_call == "exit") {
      EXPECT_EQ(shell->calls_of("exit")[0].exit_code, 0);
    }
    EXPECT_TRUE(test::wait_for_log(c.log_line));
  }
}

}  // namespace
}  // namespace td::app
