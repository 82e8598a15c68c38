// The agents' sign-in sessions against the editor rig: every shell line goes through the rig's real
// velk-vscode exec route into its HOME, where the agents' CLIs are the rig's stand-ins. Claude
// Code's page is held back while its browser may still open; a menu answer goes once however many
// polls overlap; a stop leaves no process behind.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/harness/bar_facts.h"
#include "agents/harness/catalog.h"
#include "agents/harness/dispatcher.h"
#include "agents/harness/host_app.h"
#include "agents/harness/memory.h"
#include "agents/harness/oracle.h"
#include "agents/harness/signin_session.h"
#include "agents/harness/upkeep.h"
#include "base/appdata_fixture.h"
#include "base/tasks.h"
#include "net/port_probe.h"
#include "rig/editor_rig.h"
#include "shell/recording_app_shell.h"

namespace td::agents::harness {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kRigRegistered = (EditorRig::shared(), true);

// Through the stream's buffer, which turns a failed read into a short result: a process read
// from /proc can end mid-read (ESRCH), and a stream iterator throws on that.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

template <class Fn>
bool eventually(Fn fn, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (fn()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return fn();
}

// Processes whose process group or session is one of the given numbers, from /proc.
std::vector<pid_t> members_of(const std::set<long>& groups) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0, group = 0, session = 0;
    fields >> state >> parent >> group >> session;
    if (state == "Z") continue;
    if (groups.contains(group) || groups.contains(session)) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

class SignInRigTest : public td::test::AppDataTest {
 protected:
  void SetUp() override {
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    forget_sign_ins();
    // The watcher gives up soon: no test here signs in, and each waits for its tasks to end.
    use_signin(quick());
  }
  void TearDown() override {
    for (const char* key : {"claude", "codex", "antigravity", "kimi"}) (void)call("POST", "/agents/login-stop", json{{"key", key}});
    base::wait_for_spawned_tasks(30s);
    forget_sign_ins();
  }
  static EditorRig& rig() { return EditorRig::shared(); }

  // What an earlier test's sign-in left in the rig's HOME.
  static void forget_sign_ins() {
    std::error_code ec;
    for (const char* path : {".codex/auth.json", ".gemini/antigravity-cli/antigravity-oauth-token", ".claude"}) {
      fs::remove_all(rig().home() / path, ec);
    }
  }

  json call(const std::string& method, const std::string& target, std::optional<json> body = std::nullopt) {
    const auto q = target.find('?');
    net::Request request;
    request.method = method;
    request.target = target;
    if (body) request.set_body(body->dump());
    auto answer = boost::asio::co_spawn(base::task_executor(),
                                        handle(memory_, *signin_, method, target.substr(0, q),
                                               q == std::string::npos ? "" : target.substr(q + 1),
                                               std::move(request), app_),
                                        boost::asio::use_future)
                      .get();
    if (!answer) return nullptr;
    return json::parse(answer->body, nullptr, false);
  }
  json poll(const std::string& key) { return call("GET", "/agents/login-url?key=" + key); }

  fs::path session_file(const std::string& key, const std::string& suffix) const {
    return rig().home() / ".velk" / ("agent-login-" + key + suffix);
  }
  long session_number(const std::string& key, const std::string& suffix) const {
    const std::string text = read_text(session_file(key, suffix));
    return text.empty() ? 0 : std::stol(text);
  }

  std::shared_ptr<shell::RecordingAppShell> app_ = std::make_shared<shell::RecordingAppShell>();
  // The sign-ins the requests start from now on (their watchers copy the options).
  static SignIn::Options quick() { return {.watch_period = 200ms, .watch_limit = 2s}; }
  // What the harness remembers: each test starts from nothing.
  Memory memory_;
  void use_signin(SignIn::Options options) {
    signin_.emplace(SignIn::Boundaries{.clock = base::system_clock(), .memory = memory_}, options);
  }
  std::optional<SignIn> signin_{SignIn({.clock = base::system_clock(), .memory = memory_})};
};

// Claude Code prints its page at once and asks a browser later: while its browser may still
// open (5 s), the page is held back; after that the transcript's page is offered.
TEST_F(SignInRigTest, ClaudeCodesPageWaitsForItsBrowserThenComesFromTheTranscript) {
  rig().set_cli_answers("claude-login", {{"browser_after", nullptr}});
  ASSERT_EQ(call("POST", "/agents/login", json{{"key", "claude"}})["started"], true) << log_text();
  ASSERT_TRUE(eventually([&] { return read_text(session_file("claude", ".log")).find("oauth/authorize") != std::string::npos; }));

  // The hold is counted from the session's pid file, in whole seconds on both ends, so its age
  // is judged on that file, not on when this test asked: a loaded machine may start the session
  // late. Read below 5 s, the age is at most 5 (still held); from 6 s on, it is more than 5.
  const auto session_age = [&] {
    std::error_code ec;
    const auto written = fs::last_write_time(session_file("claude", ".pid"), ec);
    return ec ? std::chrono::seconds(0)
              : std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::now() - written);
  };
  const json early = poll("claude");
  if (session_age() < 5s) {
    EXPECT_EQ(early["url_source"], "awaiting-capture") << early;
    EXPECT_EQ(early["waiting"], true);
    EXPECT_EQ(early["alive"], true);
    EXPECT_FALSE(early.contains("url"));
  }

  ASSERT_TRUE(eventually([&] { return session_age() >= 6s; }));
  const json late = poll("claude");
  EXPECT_EQ(late["url_source"], "transcript") << late;
  EXPECT_TRUE(late.value("url", "").starts_with("https://claude.ai/cai/oauth/authorize?")) << late;
  EXPECT_EQ(late["needs_input"], true);
  EXPECT_FALSE(late.contains("waiting"));
}

// Antigravity's menu is answered with one Enter, also when five polls overlap as it shows.
TEST_F(SignInRigTest, AMenuAnswerGoesOnceUnderOverlappingPolls) {
  ASSERT_EQ(call("POST", "/agents/login", json{{"key", "antigravity"}})["started"], true) << log_text();
  ASSERT_TRUE(eventually([&] {
    return read_text(session_file("antigravity", ".log")).find("Select login method") != std::string::npos;
  })) << read_text(session_file("antigravity", ".log"));
  std::vector<std::future<json>> polls;
  for (int i = 0; i < 5; ++i) polls.push_back(std::async(std::launch::async, [&] { return poll("antigravity"); }));
  for (auto& one : polls) EXPECT_EQ(one.get()["ok"], true);

  json polled;
  ASSERT_TRUE(eventually([&] {
    polled = poll("antigravity");
    return polled.value("callback_reachable", false);
  })) << polled << read_text(session_file("antigravity", ".log"));
  EXPECT_EQ(polled["url_source"], "transcript");
  EXPECT_TRUE(polled["url"].get<std::string>().starts_with("https://accounts.google.com/")) << polled;
  // A second answer would reach the tool's code prompt as one more empty line.
  (void)poll("antigravity");
  size_t enters = 0;
  for (const json& line : rig().state_log("cli/calls.jsonl")) {
    enters += line.value("tool", "") == "agy" && line.value("login", "") == "enter";
  }
  EXPECT_EQ(enters, 1u);
  // Polls that found the answer pending all tried it; only the one that made the marker wrote.
  const std::string log = log_text();
  const std::string written = "auto_input #0 (/Select login method/ matched) sent \"\\r\" -> sent";
  size_t sent = 0;
  for (size_t at = log.find(written); at != std::string::npos; at = log.find(written, at + 1)) ++sent;
  EXPECT_EQ(sent, 1u) << log;
  EXPECT_TRUE(fs::exists(session_file("antigravity", ".auto.0")));
}

// A stop ends the recorder's process group and the tool's own session (Codex's listener ignores
// SIGHUP and would outlive its terminal).
TEST_F(SignInRigTest, AStopLeavesNoProcessOfEitherGroup) {
  use_signin(quick());
  ASSERT_EQ(call("POST", "/agents/login", json{{"key", "codex"}})["started"], true) << log_text();
  json polled;
  ASSERT_TRUE(eventually([&] {
    polled = poll("codex");
    return polled.value("callback_reachable", false);
  })) << polled;
  const auto port = static_cast<std::uint16_t>(polled["callback_port"].get<int>());
  const std::set<long> groups = {session_number("codex", ".pid"), session_number("codex", ".sid")};
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_FALSE(members_of(groups).empty());

  EXPECT_EQ(call("POST", "/agents/login-stop", json{{"key", "codex"}}),
            json::parse(R"({"key":"codex","ok":true,"stopped":true})"));
  // KILL has gone to both groups when the stop answers; the processes only have to end.
  EXPECT_TRUE(eventually([&] { return members_of(groups).empty(); }, 5s)) << members_of(groups).size();
  EXPECT_FALSE(net::loopback_connects(port, 400ms));
  EXPECT_FALSE(fs::exists(session_file("codex", ".in")));
  EXPECT_TRUE(fs::exists(session_file("codex", ".log")));
  const json after = poll("codex");
  EXPECT_EQ(after["alive"], false) << after;
}

}  // namespace
}  // namespace td::agents::harness
