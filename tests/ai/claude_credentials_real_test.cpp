// The Claude credential routes and the demo's restore against the real root helper and the cached
// test image: the credentials reach the work user's file byte for byte and owner-only, while a
// process-list loop and the helper's own shell trace never see them; the confirmed wipe's three
// steps. The machine name is the host's one: this runs only from the ctest entry that holds the
// workspace machine lock, and never touches a Velk-Workspace that is not the test image's.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_credential_routes.h"
#include "ai/claude/claude_credentials.h"
#include "ai/claude/claude_panel.h"
#include "ai/claude/claude_chat_routes.h"
#include "ai/demo/demo_calls.h"
#include "ai/demo/demo_driver.h"
#include "base/base64.h"
#include "base/child_process.h"
#include "base/dirs.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "base/text.h"
#include "control/front_door.h"
#include "demo_editor.h"
#include "setup/fresh_machine.h"
#include "support/run_on_tasks.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/test_runner.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kToken = "sk-ant-oat01-Zq9'Wv\\\\x7$HOME`id`-secret-marker";

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

using td::test::run_on_tasks;

// Every process's whole command line, read again and again while the work runs.
class ProcessWatch {
 public:
  ProcessWatch() : thread_([this] { loop(); }) {}
  ~ProcessWatch() { stop(); }

  std::set<std::string> stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
    }
    return seen_;
  }
  int rounds() const { return rounds_; }

 private:
  void loop() {
    while (!done_) {
      auto listed = base::run({.argv = {"ps", "-eww", "-o", "args="}}, 10s);
      if (listed && listed->success()) {
        std::size_t start = 0;
        while (start < listed->out.size()) {
          const std::size_t end = std::min(listed->out.find('\n', start), listed->out.size());
          seen_.insert(listed->out.substr(start, end - start));
          start = end + 1;
        }
        ++rounds_;
      }
    }
  }

  std::atomic<bool> done_{false};
  std::atomic<int> rounds_{0};
  std::set<std::string> seen_;
  std::thread thread_;
};

class RealClaudeCredentials : public setup::testing::FreshMachineTest {
 protected:
  void SetUp() override {
    FreshMachineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    testing::DemoFrames::current().reset();
    testing::DemoFrames::current().answer([](std::int64_t context, const std::string& script) {
      const bool panel = context != testing::DemoFrames::kWorkbench;
      return std::string(panel && script == claude_panel_ready_js() ? "ready-input" : "{}");
    });
    // The real helper under a shell trace of its own: every line it runs, with the arguments it got.
    trace_ = env().root() / "helper-trace.log";
    const fs::path wrapper = env().root() / "traced-helper";
    std::ofstream(wrapper) << "#!/bin/bash\n"
                           << "printf 'argv:' >> '" << trace_.string() << "'\n"
                           << "printf ' %q' \"$@\" >> '" << trace_.string() << "'\n"
                           << "echo >> '" << trace_.string() << "'\n"
                           << "exec 9>>'" << trace_.string() << "'\n"
                           << "export BASH_XTRACEFD=9\n"
                           << "exec bash -x '" << kRealHelper << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    traced_.emplace("TESSAREN_WSL_HELPER", wrapper.string());
  }

  void TearDown() override {
    traced_.reset();
    FreshMachineTest::TearDown();
  }

  // The route as the front door serves it, gate included.
  net::Response post(std::string target, std::string body = "") {
    net::Request request;
    request.method = "POST";
    request.target = std::move(target);
    request.set_body(std::move(body));
    auto answer = run_on_tasks(control::handle_control_inner(std::move(request), nullptr));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? *answer : net::Response{};
  }

  std::string trace() {
    std::ifstream in(trace_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void expect_file_holds(const std::string& text) {
    auto mode = workspace::dexec("stat -c %a ~/.claude/.credentials.json");
    ASSERT_TRUE(mode) << mode.error();
    EXPECT_EQ(base::trim(*mode), "600");
    auto owner = workspace::dexec("stat -c %U ~/.claude/.credentials.json");
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_EQ(base::trim(*owner), "velk");
    auto content = workspace::dexec("base64 -w0 ~/.claude/.credentials.json");
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(base::trim(*content), base::base64_encode(text));
    auto left = workspace::dexec("ls -A ~/.claude | grep -c credentials || true");
    ASSERT_TRUE(left) << left.error();
    EXPECT_EQ(base::trim(*left), "1") << "a temporary file stayed behind";
  }

  void expect_unseen(const std::set<std::string>& processes, const std::string& where) {
    for (const auto& line : processes) {
      EXPECT_EQ(line.find("secret-marker"), std::string::npos) << where << ": " << line;
    }
    EXPECT_EQ(trace().find("secret-marker"), std::string::npos) << where << "\n" << trace();
    EXPECT_EQ(log().find("secret-marker"), std::string::npos) << where << "\n" << log();
  }

  fs::path trace_;
  std::optional<workspace::testing::ScopedEnv> traced_;
  // The panel is not part of this machine: on the frame bus it answers the readiness probe of the
  // wipe's and the demo restore's reload as an open panel.
  testing::OnDemoFrames panel_frames_;
  // The routes' owner as the program makes it: the real workspace, the machine's clock.
  ClaudePanel claude_panel_{{.clock = base::system_clock(),
                             .runner = td::workspace::testing::new_test_runner(td::base::system_clock()), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()}};
  // The demo's restore as the program's driver runs it, on that panel.
  ClaudeChats chats_{{.clock = base::system_clock(), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()}};
  demo::DemoDriver driver_{{.calls = {}, .clock = base::system_clock(), .panel = claude_panel_, .chats = chats_}};
};

TEST_F(RealClaudeCredentials, RestoresUnseenIntoAnOwnerOnlyFileAndWipesInThreeSteps) {
  ASSERT_NO_FATAL_FAILURE(boot());
  install_claude_credential_routes(claude_panel_);
  const std::string saved = fmt::format(
      "{{\"claudeAiOauth\":{{\"accessToken\":\"{}\",\"refreshToken\":\"r\",\"expiresAt\":4102444800000}}}}\n",
      kToken);

  // POST /claude/inject-creds from the host backup.
  std::ofstream(base::dirs_path(kCredentialsBackupFile), std::ios::binary) << saved;
  {
    ProcessWatch watch;
    const auto started = std::chrono::steady_clock::now();
    const net::Response answer = post("/claude/inject-creds");
    const double took = ms_since(started);
    const auto seen = watch.stop();
    std::printf("[ figures  ] POST /claude/inject-creds on the test machine: %.0f ms (%d process listings)\n", took,
                watch.rounds());
    EXPECT_GT(watch.rounds(), 0);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body.find("secret-marker"), std::string::npos) << answer.body;
    const json body = json::parse(answer.body);
    EXPECT_EQ(body["ok"], true) << answer.body;
    EXPECT_EQ(body["write_result"], "");
    EXPECT_EQ(body["auth_check"]["has_token"], true) << answer.body;
    expect_unseen(seen, "inject-creds");
    EXPECT_NE(trace().find("mktemp"), std::string::npos) << "the helper's trace shows what it ran\n" << trace();
  }
  ASSERT_NO_FATAL_FAILURE(expect_file_holds(saved));

  // The demo's restore from the replay copy, over a file that is already there.
  const std::string replay = fmt::format("{{\"claudeAiOauth\":{{\"accessToken\":\"{}-2\"}}}}", kToken);
  std::ofstream(base::dirs_path(kReplayCredentialsFile), std::ios::binary) << "\n" << replay << "\n";
  ::chmod(base::dirs_path(kReplayCredentialsFile).c_str(), 0600);
  {
    ProcessWatch watch;
    demo::DemoRun reinject;
    reinject.driver = &driver_;
    reinject.action = "reinject-claude-creds";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(run_on_tasks(demo::run_signin_action(reinject)));
    const double took = ms_since(started);
    const auto seen = watch.stop();
    std::printf("[ figures  ] reinject-claude-creds on the test machine: %.0f ms (%d process listings)\n", took,
                watch.rounds());
    EXPECT_TRUE(reinject.ok) << reinject.steps.dump();
    ASSERT_EQ(reinject.steps.size(), 2u) << reinject.steps.dump();
    EXPECT_EQ(reinject.steps[0]["detail"], fmt::format("wrote {} bytes (expiry unknown)", replay.size()));
    EXPECT_EQ(reinject.steps.dump().find("secret-marker"), std::string::npos);
    expect_unseen(seen, "reinject-claude-creds");
  }
  ASSERT_NO_FATAL_FAILURE(expect_file_holds(replay));

  // Unconfirmed, the wipe runs nothing; confirmed, it takes both copies.
  const net::Response blind = post("/claude/wipe-creds");
  EXPECT_EQ(blind.status, 409u);
  EXPECT_EQ(json::parse(blind.body)["error"], "confirmation_required");
  EXPECT_TRUE(fs::exists(base::dirs_path(kReplayCredentialsFile)));
  auto still = workspace::dexec("test -e ~/.claude/.credentials.json && echo THERE");
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(base::trim(*still), "THERE");

  const auto wipe_started = std::chrono::steady_clock::now();
  const net::Response wiped = post("/claude/wipe-creds?confirm=1");
  std::printf("[ figures  ] POST /claude/wipe-creds?confirm=1 on the test machine: %.0f ms\n", ms_since(wipe_started));
  EXPECT_EQ(wiped.status, 200u);
  const json body = json::parse(wiped.body);
  EXPECT_EQ(body["ok"], true) << wiped.body;
  EXPECT_EQ(body["wiped_backup"], true);
  ASSERT_EQ(body["steps"].size(), 3u) << wiped.body;
  EXPECT_EQ(body["steps"][0], json({{"step", "remove workspace ~/.claude/.credentials.json"},
                                    {"ok", true},
                                    {"detail", "GONE"},
                                    {"via", "workspace machine Velk-Workspace (velk)"}}));
  EXPECT_EQ(body["steps"][1]["detail"], "deleted");
  EXPECT_EQ(body["steps"][2]["detail"], "opened_via=already-open");
  EXPECT_FALSE(fs::exists(base::dirs_path(kReplayCredentialsFile)));
  auto gone = workspace::dexec("test -e ~/.claude/.credentials.json && echo THERE || echo GONE");
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(base::trim(*gone), "GONE");

  // Once more on a clean workspace: nothing left is still a success.
  const json again = json::parse(post("/claude/wipe-creds?confirm=1").body);
  EXPECT_EQ(again["ok"], true);
  EXPECT_EQ(again["steps"][1]["detail"], "no backup present");
  expect_unseen({}, "wipe");
}

}  // namespace
}  // namespace td::ai
