// An agent's terminal sign-in in the real workspace machine (the real root helper and the cached
// test image, with the agent-tools stand-in installed there as `codex`): the session is started by
// a process of its own that then ends, as a program restart would end it, and this process finds
// it still running with its captured page, signs it in through the tool's own listener and stops
// what is left with the stop verb. The machine name is the host's one: this
// runs only from the ctest entry that holds the workspace machine lock, and never touches a
// Velk-Workspace that is not the test image's.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/harness/memory.h"
#include "agents/harness/oracle.h"
#include "agents/harness/signin_session.h"
#include "base/base64.h"
#include "base/child_process.h"
#include "base/text.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "net/http_client.h"
#include "support/run_on_tasks.h"
#include "workspace/real_machine.h"

namespace td::agents::harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using workspace::testing::as_root;
using workspace::testing::settle;

using td::test::run_on_tasks;

constexpr std::string_view kStarterVariable = "TD_SIGNIN_STARTER";

// The session's state as the poll reads it, by the poll's own probe line, run as the work user
// through the helper: the test image runs no editor extension, whose exec route alone the poll
// uses. Header lines and the decoded captured URLs.
struct Probed {
  std::string alive, captured, urls;
};
Probed probe() {
  const auto out = workspace::testing::as_velk(probe_cmd("codex"));
  Probed p;
  if (!out) return p;
  const auto lines = base::split_lines(*out);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("alive=")) p.alive = lines[i].substr(6);
    if (lines[i].starts_with("captured=")) p.captured = lines[i].substr(9);
    if (lines[i] == "urls" && i + 1 < lines.size()) {
      const auto bytes = base::base64_decode(base::trim(lines[i + 1]));
      if (bytes) p.urls = std::string(bytes->begin(), bytes->end());
    }
  }
  return p;
}

// The program that starts the session, run by RealSignInSession in a process of its own: it starts
// Codex's sign-in, prints the answer and ends.
TEST(RealSignInStarter, StartsCodexsSignInAndEnds) {
  if (!std::getenv(kStarterVariable.data())) GTEST_SKIP() << "run by RealSignInSession, in a process of its own";
  workspace::testing::use_short_extension_waits();
  Memory memory;
  const SignIn brief({.clock = base::system_clock(), .memory = memory}, {.watch_period = 200ms, .watch_limit = 1s});
  const json started = answer_of(run_on_tasks(brief.login_start(nullptr, "default", "codex")));
  std::cout << "started: " << started.dump() << "\n";
  EXPECT_EQ(started["started"], true) << started.dump();
  base::wait_for_spawned_tasks(20s);
}

class RealSignInSession : public workspace::testing::RealMachine {
 protected:
  void TearDown() override {
    if (IsSkipped()) return;
    (void)run_on_tasks(login_stop("default", "codex"));
    as_root("rm -f /usr/local/bin/codex; rm -rf /home/velk/.codex /home/velk/.velk/agent-login-codex.*");
  }

  void install_codex_standin() {
    const std::string tool = workspace::testing::read_file(TD_SOURCE_DIR "/tests/standins/agent-clis/agent_cli.py");
    const auto installed = as_root(fmt::format(
        "set -e\ncat >/usr/local/bin/codex <<'TOOL'\n{}TOOL\nchmod 755 /usr/local/bin/codex\n"
        "rm -rf /home/velk/.codex /home/velk/.velk/agent-login-codex.*\n",
        tool));
    ASSERT_TRUE(installed) << installed.error();
  }
};

TEST_F(RealSignInSession, ASessionOutlivesItsRequestAndTheProgramThatStartedIt) {
  ASSERT_NO_FATAL_FAILURE(ensure_booted());
  ASSERT_NO_FATAL_FAILURE(install_codex_standin());

  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  base::ChildLaunch starter{.argv = {self.string(), "--gtest_filter=RealSignInStarter.*"},
                            .env = {{std::string(kStarterVariable), "1"}},
                            .combine_output = true};
  const auto ended = base::run(starter, 180s);
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_TRUE(ended->success()) << ended->out;
  ASSERT_NE(ended->out.find("\"started\":true"), std::string::npos) << ended->out;

  // The starter and every process it ran are gone; the tool still runs in the machine and has
  // asked its browser for its page (then for a foreign one).
  Probed running;
  for (int i = 0; i < 60 && running.captured != "2"; ++i) {
    if (i) std::this_thread::sleep_for(500ms);
    running = probe();
  }
  EXPECT_EQ(running.alive, "1");
  ASSERT_EQ(running.captured, "2") << running.urls;
  const std::string url = running.urls.substr(0, running.urls.find('\n'));
  ASSERT_TRUE(url.starts_with("https://auth.openai.com/oauth/authorize?")) << url;
  EXPECT_EQ(settle("pgrep -u velk -f 'codex login' >/dev/null && echo running", "running"), "running");
  EXPECT_EQ(settle("stat -c '%F %a %U' /home/velk/.velk/agent-login-codex.in", "fifo 600 velk"), "fifo 600 velk");

  // The browser's return to the tool's listener: the machine shares this computer's network.
  const auto port = callback_port(url);
  ASSERT_TRUE(port) << url;
  net::HttpRequest back;
  back.url = fmt::format("http://127.0.0.1:{}/auth/callback?code=real-browser-code&state={}", *port,
                         url.substr(url.rfind("state=") + 6));
  const auto answered = net::fetch(back);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->status, 200) << answered->body;
  EXPECT_EQ(settle("stat -c '%a %U' /home/velk/.codex/auth.json", "600 velk"), "600 velk");
  Probed ended_session;
  for (int i = 0; i < 40 && ended_session.alive != "0"; ++i) {
    if (i) std::this_thread::sleep_for(250ms);
    ended_session = probe();
  }
  EXPECT_EQ(ended_session.alive, "0");

  // The stop verb of this process clears what is left; the transcript stays.
  EXPECT_EQ(answer_of(run_on_tasks(login_stop("default", "codex"))), json::parse(R"({"key":"codex","ok":true,"stopped":true})"));
  EXPECT_EQ(settle("ls /home/velk/.velk/ | grep -c '^agent-login-codex\\.\\(pid\\|sid\\|in\\)$' || true", "0"), "0");
  EXPECT_EQ(settle("test -s /home/velk/.velk/agent-login-codex.log && echo kept", "kept"), "kept");
  EXPECT_EQ(settle("pgrep -u velk -f 'codex login' >/dev/null && echo running || echo none", "none"), "none");
}

}  // namespace
}  // namespace td::agents::harness
