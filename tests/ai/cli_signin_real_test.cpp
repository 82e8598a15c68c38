// The Claude tool's own sign-in against the real root helper and the cached test image, with the
// agent-tools stand-in installed in the machine as `claude`: the start route's units, pipe and
// log, the authorize URL read back and rewritten, then a code handed over on standard input only.
// The machine name is the host's one: this runs only from the ctest entry that holds the
// workspace machine lock, and never touches a Velk-Workspace that is not the test image's.

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_cli_signin.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "net/http_client.h"
#include "net/loopback_test_support.h"
#include "support/run_on_tasks.h"
#include "workspace/real_machine.h"

namespace td::ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using workspace::testing::as_root;
using workspace::testing::settle;

// Holds a quote, a dollar and a backslash: it must reach the tool exactly as typed.
constexpr std::string_view kCode = "rig-code-7731'q$HOME\\x";
constexpr std::string_view kCodeMark = "rig-code-7731";

using td::test::run_on_tasks;

class RealCliSignin : public workspace::testing::RealMachine {
 protected:
  void SetUp() override {
    test::test_dir();
    RealMachine::SetUp();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    as_root(
        "systemctl stop td-claude-auth.service td-claude-auth-hold.service; rm -f /usr/local/bin/claude; "
        "rm -rf /home/velk/.claude /home/velk/.cache/td-claude-cli-auth");
  }

  // The program's log where this process writes it now: the machine's fixture names a log of its
  // own when the process's private folders were made before the suite began.
  static std::string log_text() {
    const char* path = std::getenv("TD_LOG_PATH");
    return path != nullptr ? test::read_file(path) : std::string();
  }

  void install_claude_standin() {
    const std::string tool = test::read_file(TD_SOURCE_DIR "/tests/standins/agent-clis/agent_cli.py");
    const auto installed = as_root(fmt::format(
        "set -e\ncat >/usr/local/bin/claude <<'TOOL'\n{}TOOL\nchmod 755 /usr/local/bin/claude\n"
        "rm -rf /home/velk/.claude /home/velk/.cache/td-claude-cli-auth\n",
        tool));
    ASSERT_TRUE(installed) << installed.error();
  }

  // The workspace's own commands and the machine's clock, as the program hands them.
  workspace::ManagementRunner& runner_ = workspace::testing::new_test_runner(base::system_clock());
  ClaudeCliSignin signin_{{.exec = {.velk_with_stdin =
                                        [this](const std::string& command, const std::string& input,
                                               std::chrono::milliseconds limit) {
                                          return velk_with_stdin_in_workspace(runner_, command, input, limit);
                                        }},
                           .clock = base::system_clock()}};
};

TEST_F(RealCliSignin, TheToolsUrlComesBackRewrittenAndACodeOnStandardInputSignsItIn) {
  ASSERT_NO_FATAL_FAILURE(ensure_booted());
  ASSERT_NO_FATAL_FAILURE(install_claude_standin());

  // The loopback pre-flight is the bring-up's; force skips it as the route's flag does.
  const auto start_began = std::chrono::steady_clock::now();
  const json started = answer_of(run_on_tasks(signin_.start(true)));
  const auto start_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_began).count();
  std::cout << "cli-auth start answered in " << start_ms << " ms\n";
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string url = started["url"];
  EXPECT_TRUE(url.starts_with("https://claude.ai/cai/oauth/authorize?code=true&client_id=rig-client")) << url;
  EXPECT_NE(url.find("&redirect_uri=http%3A%2F%2Flocalhost%3A"), std::string::npos) << url;
  EXPECT_EQ(url.find("console.anthropic.com"), std::string::npos) << url;
  EXPECT_EQ(url.find('\x1b'), std::string::npos);
  EXPECT_EQ(started["localhost_callback"], true);

  // The plumbing is the work user's alone; the shared temporary folder holds none of it.
  EXPECT_EQ(settle("stat -c '%a %U' /home/velk/.cache/td-claude-cli-auth", "700 velk"), "700 velk");
  EXPECT_EQ(settle("stat -c '%F %a %U' /home/velk/.cache/td-claude-cli-auth/in", "fifo 600 velk"), "fifo 600 velk");
  EXPECT_EQ(settle("ls /tmp | grep -c td-claude || true", "0"), "0");
  // The copy is written beside the answer, not before it.
  EXPECT_EQ(settle("cat /home/velk/.cache/td-claude-cli-auth/derived-url.txt", url), url);

  // The code, while a process-list loop looks for it in every argument on the host (the machine's
  // processes included).
  std::atomic<bool> looking = true;
  std::atomic<int> snapshots = 0;
  std::string leaked;
  std::thread watch([&] {
    while (looking) {
      auto ps = base::run({.argv = {"ps", "-eo", "args"}}, 10s);
      if (ps) {
        ++snapshots;
        if (ps->out.find(kCodeMark) != std::string::npos && leaked.empty()) leaked = ps->out;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto code_began = std::chrono::steady_clock::now();
  const json handed = answer_of(run_on_tasks(signin_.code(json{{"code", std::string(kCode)}})));
  std::cout << "cli-auth code answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - code_began).count()
            << " ms\n";
  looking = false;
  watch.join();
  EXPECT_EQ(handed, json({{"ok", true}, {"error", nullptr}})) << handed.dump();
  EXPECT_GT(snapshots.load(), 0);
  EXPECT_TRUE(leaked.empty()) << leaked;

  const auto credentials = as_root("cat /home/velk/.claude/.credentials.json");
  ASSERT_TRUE(credentials) << credentials.error();
  const json stored = json::parse(*credentials, nullptr, false);
  EXPECT_EQ(stored["claudeAiOauth"]["rigCode"], kCode) << *credentials;
  EXPECT_EQ(settle("stat -c '%a %U' /home/velk/.claude/.credentials.json", "600 velk"), "600 velk");
  EXPECT_EQ(log_text().find(kCodeMark), std::string::npos);
  EXPECT_NE(log_text().find("[claude-cli-auth] code submitted → authed=true"), std::string::npos);
}

TEST_F(RealCliSignin, TheBrowsersRedirectToTheRewrittenCallbackSignsInWithoutACode) {
  ASSERT_NO_FATAL_FAILURE(ensure_booted());
  ASSERT_NO_FATAL_FAILURE(install_claude_standin());
  const json started = answer_of(run_on_tasks(signin_.start(true)));
  ASSERT_EQ(started["ok"], true) << started.dump();
  const std::string url = started["url"];

  // The browser after Authorize: the redirect target the URL now names, with the provider's code
  // and the tool's state. The machine shares this computer's network, so localhost reaches the tool.
  constexpr std::string_view kMarker = "redirect_uri=http%3A%2F%2Flocalhost%3A";
  const auto at = url.find(kMarker);
  ASSERT_NE(at, std::string::npos) << url;
  const std::string port = url.substr(at + kMarker.size(), url.find('%', at + kMarker.size()) - at - kMarker.size());
  const std::string state = url.substr(url.rfind("state=") + 6);
  net::HttpRequest redirect;
  redirect.url = fmt::format("http://localhost:{}/callback?code=browser-code&state={}", port, state);
  const auto answer = net::fetch(redirect);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200) << answer->body;

  EXPECT_EQ(settle("stat -c '%a %U' /home/velk/.claude/.credentials.json", "600 velk"), "600 velk");
  const auto credentials = as_root("cat /home/velk/.claude/.credentials.json");
  ASSERT_TRUE(credentials) << credentials.error();
  EXPECT_EQ(json::parse(*credentials, nullptr, false)["claudeAiOauth"]["rigCode"], "browser-code");
}

}  // namespace
}  // namespace td::ai
