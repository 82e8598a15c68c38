// The sign-in session's text rules (transcript cleaning, tails, callback ports, which URLs count as
// the agent's own sign-in page) and its shell lines run for real by bash in a private HOME: start,
// stop of both process groups, input through the pipe.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/harness/providers.h"
#include "agents/harness/scripts.h"
#include "agents/harness/signin_session.h"
#include "agents/test_files.h"
#include "base/child_process.h"
#include "workspace/extension_standin.h"
#include "workspace/fake_tools.h"

namespace td::agents::harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using workspace::testing::eventually;
using workspace::testing::read_file;

TEST(SignInText, StripAnsi) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"\x1b[1;32mOK\x1b[0m", "OK"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]8;;https://a.test/\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"\x1b]unterminated", "unterminated"},
      {"a\tb\r\n", "a\tb\r\n"},
      {"\x1b[?25lhidden\x1b[?25h", "hidden"},
      {"x\x1b" "7y\x01z", "x7yz"},  // an ESC that starts no sequence goes alone
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << c.in;
}

TEST(SignInText, TailStr) {
  EXPECT_EQ(tail_str("abc", 10), "abc");
  EXPECT_EQ(tail_str("abc", 2), "bc");
  EXPECT_EQ(tail_str("a\xc3\xa9", 1), "");  // the start falls inside "é" and moves to the end
  EXPECT_EQ(tail_str("a\xc3\xa9", 2), "\xc3\xa9");
  EXPECT_EQ(tail_str("", 0), "");
}

TEST(SignInText, CallbackPort) {
  struct Case {
    std::string url;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"https://a/?redirect_uri=http%3A%2F%2Flocalhost%3A54321%2Fcallback", 54321},
      {"redirect_uri=http://127.0.0.1:1455/auth/callback", 1455},
      {"REDIRECT_URI=HTTP://LOCALHOST:8080/", 8080},
      {"redirect_uri=http://localhost:123456", 12345},
      {"redirect_uri=https://localhost:8080", std::nullopt},
      {"redirect_uri=http://localhost:99999", std::nullopt},
      {"redirect_uri=http://localhost:8", std::nullopt},
      {"https://auth.openai.com/oauth/authorize?state=x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(callback_port(c.url), c.port) << c.url;
}

TEST(SignInText, OnlyTheAgentsOwnSignInPagesCount) {
  const Provider& codex = *find("codex");
  struct Case {
    std::string url;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"https://auth.openai.com/oauth/authorize?x=1", true},
      {"https://AUTH.OpenAI.com:443/x", true},
      {"https://chatgpt.com/auth", true},
      {"https://login.chatgpt.com/x", true},
      {"http://auth.openai.com/x", false},
      {"https://evil.test/?auth.openai.com", false},
      {"https://auth.openai.com.evil.test/", false},
      {"https://auth.openai.com@evil.test/", false},
      {"https://notchatgpt.com/", false},
      {"https://openai.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_signin_page(codex, c.url), c.counts) << c.url;
  EXPECT_EQ(before_query("https://auth.openai.com/a?state=s&code_challenge=c"), "https://auth.openai.com/a");
  // Every URL of a text, whatever the case of its scheme, up to the character that ends it.
  EXPECT_EQ(urls_before_query("open https://a.test/x?state=s&c=1 or HTTP://b.test/?q\n'https://c.test/p?x=1' done"),
            "open https://a.test/x or HTTP://b.test/\n'https://c.test/p' done");
  EXPECT_EQ(urls_before_query("no link here?really"), "no link here?really");
  EXPECT_EQ(urls_before_query("https://a.test/?"), "https://a.test/");
  // Every agent with an interactive sign-in names its domains.
  for (const Provider& p : providers()) {
    if (p.host_app.empty() && !p.login_cmd.empty()) {
      EXPECT_FALSE(p.signin_domains.empty()) << p.key;
    }
  }
}

TEST(SignInLines, LoginLinesOfTheTable) {
  // The agent's environment and command reach the start as one quoted argument, after the
  // leader's script and before the stand-in browser.
  const std::string codex = login_start_cmd(*find("codex"));
  EXPECT_NE(codex.find("' exec codex login' "), std::string::npos) << codex;
  const std::string claude = login_start_cmd(*find("claude"));
  EXPECT_NE(claude.find("DISABLE_AUTOUPDATER=1 exec claude auth login' "), std::string::npos) << claude;
  EXPECT_TRUE(codex.starts_with(stop_cmd("codex") + "\nset -- ")) << codex;
  EXPECT_TRUE(codex.ends_with(login_start_script())) << codex;
  EXPECT_NE(codex.find("mkfifo -m 600"), std::string::npos);
}

// A workspace of its own: bash in a temporary HOME runs the lines as the exec route would.
class SessionLines : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/td-signin-lines-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
  }
  void TearDown() override {
    (void)run(stop_cmd("t"));
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  std::string run(const std::string& line, const std::string& input = {}, const std::string& path = "/usr/bin:/bin") {
    base::ChildLaunch launch;
    launch.argv = {"env", "-i", "HOME=" + home_.string(), "PATH=" + path, "bash", "-c", line};
    launch.stdin_data = input;
    auto result = base::run(launch, 20s);
    return result ? result->out : std::string("ERR");
  }
  fs::path base(const std::string& suffix) const { return home_ / ".velk" / ("agent-login-t" + suffix); }
  std::optional<pid_t> number_in(const std::string& suffix) const {
    const std::string text = read_file(base(suffix));
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }
  static bool group_alive(pid_t group) { return ::kill(-group, 0) == 0; }
  Provider tool(std::string command) const {
    Provider p;
    p.key = "t";
    p.display = "T";
    p.login_cmd = std::move(command);
    return p;
  }

  fs::path home_;
};

// The tool gets a double quote unchanged, the session's files in place and private, the stand-in
// browser on PATH; a stop ends both groups, even a tool that ignores SIGHUP, and keeps the
// transcript.
TEST_F(SessionLines, StartAndStopEndBothGroups) {
  const Provider p = tool(
      "sh -c 'trap \"\" HUP; printf \"%s\\n\" \"$1\" \"$VELK_LOGIN_URL_FILE\" > \"$HOME/seen\"; xdg-open "
      "https://auth.openai.com/x?state=1 ignored; read line; printf \"%s\\n\" \"$line\" > \"$HOME/read\"; exec sleep "
      "60' _ 'say \"hi\"'");
  const std::string started = run(login_start_cmd(p));
  EXPECT_NE(started.find("started pid="), std::string::npos) << started;
  // The shell makes a file before it writes to it: the test waits for what it should hold.
  const std::string seen = "say \"hi\"\n" + base(".url").string() + "\n";
  ASSERT_TRUE(eventually([&] { return read_file(home_ / "seen") == seen; }))
      << read_file(home_ / "seen") << "\n" << read_file(base(".log"));
  ASSERT_TRUE(eventually([&] { return !read_file(base(".url")).empty(); }));
  EXPECT_EQ(read_file(base(".url")), "https://auth.openai.com/x?state=1\n");

  struct stat st{};
  ASSERT_EQ(::stat(base(".in").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* file : {".pid", ".sid", ".log", ".url"}) {
    ASSERT_EQ(::stat(base(file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 077, 0u) << file;
  }
  const auto leader = number_in(".pid");
  ASSERT_TRUE(eventually([&] { return number_in(".sid").has_value(); }));
  const auto tool_session = number_in(".sid");
  ASSERT_TRUE(leader && tool_session);
  EXPECT_NE(*leader, *tool_session);
  EXPECT_TRUE(group_alive(*leader));
  EXPECT_TRUE(group_alive(*tool_session));

  // Pasted text reaches the tool's terminal on standard input; a second start ends the first.
  EXPECT_EQ(run(input_cmd("t"), "aGVsbG8gdG9vbA=="), "sent\n");
  ASSERT_TRUE(eventually([&] { return read_file(home_ / "read") == "hello tool\n"; })) << read_file(home_ / "read");

  (void)run(stop_cmd("t"));
  EXPECT_TRUE(eventually([&] { return !group_alive(*leader) && !group_alive(*tool_session); }));
  for (const char* file : {".pid", ".sid", ".in"}) EXPECT_FALSE(fs::exists(base(file))) << file;
  EXPECT_TRUE(fs::exists(base(".log")));
  EXPECT_TRUE(fs::exists(base(".url")));
  EXPECT_EQ(run(input_cmd("t"), "eA=="), "nosession\n");
}

// A leader that writes its pid file only after a second, as on a busy computer, is still reported
// as started: every bash of the lines waits a second before it runs.
TEST_F(SessionLines, ALeaderSlowToStartIsStillReportedAsStarted) {
  const fs::path slow = home_ / "slow-bin";
  fs::create_directories(slow);
  {
    std::ofstream bash(slow / "bash");
    bash << "#!/bin/sh\nsleep 1\nexec /bin/bash \"$@\"\n";
  }
  fs::permissions(slow / "bash", fs::perms::owner_all);
  const std::string started = run(login_start_cmd(tool("sh -c 'exec sleep 60'")), {}, slow.string() + ":/usr/bin:/bin");
  EXPECT_NE(started.find("started pid="), std::string::npos) << started;
  const auto leader = number_in(".pid");
  ASSERT_TRUE(leader);
  EXPECT_EQ(started, "started pid=" + std::to_string(*leader) + "\n");
}

// A session whose tool ended keeps its pipe, which nobody reads any more: pasted input is not
// delivered and the line fails.
TEST_F(SessionLines, AnEndedToolsPipeTakesNoInput) {
  (void)run(login_start_cmd(tool("true")));
  ASSERT_TRUE(eventually([&] { return run(probe_cmd("t")).starts_with("alive=0"); }));
  EXPECT_TRUE(fs::exists(base(".in")));
  EXPECT_EQ(run(input_cmd("t"), "eA=="), "");
}

// A menu answer goes once, however many senders race for it.
TEST_F(SessionLines, AMenuAnswerGoesOnce) {
  (void)run(login_start_cmd(tool("sh -c 'cat > \"$HOME/typed\"'")));
  ASSERT_TRUE(eventually([&] { return number_in(".sid").has_value(); }));
  std::vector<std::thread> senders;
  std::vector<std::string> outputs(5);
  for (size_t i = 0; i < outputs.size(); ++i) {
    senders.emplace_back([&, i] { outputs[i] = run(menu_answer_cmd("t", 0, "1\n")); });
  }
  for (auto& s : senders) s.join();
  size_t sent = 0;
  for (const auto& out : outputs) sent += out == "sent\n";
  EXPECT_EQ(sent, 1u);
  EXPECT_TRUE(eventually([&] { return read_file(home_ / "typed") == "1\n"; })) << read_file(home_ / "typed");
  EXPECT_NE(run(probe_cmd("t")).find("auto=0,"), std::string::npos);
}

}  // namespace
}  // namespace td::agents::harness
