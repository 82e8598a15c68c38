// The whole program against the editor rig: the agents' catalog in both its forms, twenty
// concurrent catalogs sharing one sign-in check per agent, an API key that no process's
// arguments and no root-helper call ever show, and the minimised main window brought back once
// an agent's own sign-in has ended in the browser.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "base/child_process.h"
#include "integration/program_log.h"
#include "base/base64.h"
#include "net/http_client.h"
#include "rig/editor_rig.h"
#include "support/fake_cloud.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using td::test::EditorRig;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using td::testing_support::announced_control_port;
using td::testing_support::program_log;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kRigRegistered = (EditorRig::shared(), true);

json call(const std::string& method, const std::string& url, const std::string& body = "{}") {
  td::net::HttpRequest request;
  request.method = method;
  request.url = url;
  request.timeout = 180s;
  if (method == "POST") {
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
  }
  const auto response = td::net::fetch(request);
  return response ? json::parse(response->body, nullptr, false) : json();
}

// Every process's command line, read from /proc.
std::vector<std::string> command_lines() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read (ESRCH): read_text copies the stream's buffer, which
    // gives a short read there where a stream iterator would throw.
    std::string text = td::testing_support::read_text(entry.path() / "cmdline");
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// Polls until the condition holds (a guard against a hang, not a measured wait).
template <class Fn>
bool eventually(Fn done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

size_t status_runs(const std::vector<json>& calls) {
  size_t n = 0;
  for (const json& c : calls) n += c.value("tool", "") == "codex" && c["args"] == json::array({"login", "status"});
  return n;
}

class AgentsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TD_REQUIRE_EDITOR_RIG();
    std::ofstream(home_.config() / "ports.json")
        << fmt::format(R"({{"code_server": {}, "proxy": {}, "control": {}, "cdp": {}, "hostname": "127.0.0.1"}})",
                       rig().code_server_port(), td::testing_support::free_port(), td::testing_support::free_port(),
                       td::testing_support::free_port());
    std::ofstream(home_.config() / "cloud.json") << json{{"api_base", cloud_.base_url()}, {"approval_base", cloud_.base_url()}}.dump();
    std::ofstream(home_.config() / "tessaren-session.txt") << "S1";
    cloud_.hook("session", {{"token", "S1"}, {"user", {{"id", "u1"}, {"name", "Ada"}, {"email", "ada@example.com"}}}});
    // A root helper that records its calls and their standard input, and answers nothing.
    fs::create_directories(home_.root() / "helper");
    helper_ = home_.root() / "helper/tessaren-workspace";
    fs::copy_file(fs::path(TD_SOURCE_DIR) / "tests/fixtures/fake-workspace-helper", helper_);
    std::ofstream(home_.root() / "helper/capture-stdin");
    auto env = rig().program_environment();
    env["TD_TEST_CLOUD_HTTP"] = "1";
    env["TESSAREN_WSL_HELPER"] = helper_.string();
    app_.emplace(home_, std::vector<std::string>{}, env, TD_APP_BINARY);
    const int port = announced_control_port(home_);
    ASSERT_GT(port, 0) << program_log(home_);
    base_ = "http://127.0.0.1:" + std::to_string(port);
    auto editor = rig().wait_for_editor();
    ASSERT_TRUE(editor) << editor.error() << "\n" << program_log(home_);
  }
  void TearDown() override {
    (void)rig().behave({{"path", "/exec"}});
    std::error_code ec;
    fs::remove(rig().home() / ".codex/auth.json", ec);
  }
  static EditorRig& rig() { return EditorRig::shared(); }
  std::string helper_calls() const {
    return td::testing_support::read_text(home_.root() / "helper/calls.log");
  }

  AppHome home_;
  td::test::FakeCloud cloud_{home_.root()};
  std::optional<AppProcess> app_;
  std::string base_;
  fs::path helper_;
};

TEST_F(AgentsProgramTest, TheCatalogInBothFormsAndConcurrentCatalogsShareOneCheck) {
  // Twenty pages asking at once on a fresh start: each agent's sign-in line runs once.
  const size_t before = status_runs(rig().state_log("cli/calls.jsonl"));
  std::vector<std::future<json>> burst;
  for (int i = 0; i < 20; ++i) burst.push_back(std::async(std::launch::async, [&] { return call("GET", base_ + "/agents/catalog"); }));
  std::vector<json> answers;
  for (auto& one : burst) answers.push_back(one.get());
  EXPECT_EQ(status_runs(rig().state_log("cli/calls.jsonl")) - before, 1u) << program_log(home_);

  const json& catalog = answers.front();
  ASSERT_EQ(catalog["ok"], true) << catalog.dump() << "\n" << program_log(home_);
  std::vector<std::string> keys;
  for (const json& row : catalog["agents"]) keys.push_back(row["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"claude", "codex", "antigravity", "kimi", "grok"}));
  EXPECT_EQ(catalog["agents"][0]["installed"], true) << catalog.dump();
  EXPECT_TRUE(catalog["agents"][0]["extension"].is_boolean()) << catalog.dump();  // the rig's /ai/providers

  // The extension's exec route stops answering: the workspace is "still starting".
  TD_ASSERT_RIG_STEP(rig().behave({{"path", "/exec"}, {"status", 404}}));
  const json starting = call("GET", base_ + "/agents/catalog");
  EXPECT_EQ(starting["ok"], false) << starting.dump();
  EXPECT_EQ(starting["retryable"], true);
  EXPECT_EQ(starting["agents"].size(), 5u);
}

TEST_F(AgentsProgramTest, AnApiKeyIsInNoCommandLineAndNoHelperCall) {
  const std::string key = "sk-rig-program-key-0123456789";
  const std::string encoded = td::base::base64_encode(key);
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  auto watcher = std::async(std::launch::async, [&] {
    int samples = 0;
    while (!done) {
      for (const auto& line : command_lines()) {
        if (line.find(key) != std::string::npos || line.find(encoded) != std::string::npos) ++seen;
      }
      ++samples;
    }
    return samples;
  });
  const json answer = call("POST", base_ + "/agents/apikey", json{{"key", "codex"}, {"value", encoded}}.dump());
  done = true;
  EXPECT_GT(watcher.get(), 0);
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(answer, json::parse(R"({"authed":true,"detail":"signed in","key":"codex","ok":true})")) << program_log(home_);
  EXPECT_EQ(helper_calls().find(encoded), std::string::npos);
  for (const json& request : rig().state_log("velk-vscode-requests.jsonl")) {
    EXPECT_EQ(request["body"].dump().find(encoded), std::string::npos);
  }
  const std::string log = program_log(home_);
  EXPECT_NE(log.find(fmt::format("[agents] apikey codex: written ({} b64 chars)", encoded.size())), std::string::npos);
  EXPECT_EQ(log.find(encoded), std::string::npos);
}

// Codex signs in through its own terminal while the program's main window is minimised (a
// window manager on this entry's display of its own can do that): the browser's callback ends the
// sign-in, and the program stops the session and brings its window back by itself.
TEST_F(AgentsProgramTest, AMinimisedMainWindowComesBackOnceTheSignInEnds) {
  td::base::ChildLaunch wm{.argv = {"openbox"}};
  wm.stdout_mode = td::base::OutputMode::discard;
  wm.stderr_mode = td::base::OutputMode::discard;
  auto window_manager = td::base::Child::spawn(wm);
  ASSERT_TRUE(window_manager) << window_manager.error();
  auto x = [](std::vector<std::string> argv) {
    auto ran = td::base::run({.argv = std::move(argv)}, 20s);
    return ran && ran->success() ? ran->out : std::string();
  };
  const std::string found = x({"xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(app_->pid())});
  ASSERT_FALSE(found.empty()) << program_log(home_);
  const std::string window = found.substr(0, found.find('\n'));
  auto wm_state = [&] { return x({"xprop", "-id", window, "WM_STATE"}); };
  // The window manager has taken the window once it gave it a state.
  ASSERT_TRUE(eventually([&] { return wm_state().find("Normal") != std::string::npos; }, 30s))
      << wm_state();
  (void)x({"xdotool", "windowminimize", "--sync", window});
  // The window manager answers the request in its own time: on a busy machine after xdotool has
  // returned.
  ASSERT_TRUE(eventually([&] { return wm_state().find("Iconic") != std::string::npos; }, 30s)) << wm_state();

  const json started = call("POST", base_ + "/agents/login", json{{"key", "codex"}}.dump());
  ASSERT_EQ(started["started"], true) << started.dump() << program_log(home_);
  json polled;
  ASSERT_TRUE(eventually([&] {
    polled = call("GET", base_ + "/agents/login-url?key=codex");
    return polled.value("callback_reachable", false);
  }, 60s)) << polled.dump() << program_log(home_);
  const std::string url = polled["url"];
  EXPECT_TRUE(url.starts_with("https://auth.openai.com/oauth/authorize?")) << url;
  EXPECT_EQ(polled["url_source"], "browser-capture");
  // The browser's return to the tool's own listener.
  td::net::HttpRequest back;
  back.url = fmt::format("http://127.0.0.1:{}/auth/callback?code=rig-browser-code&state={}",
                         polled["callback_port"].get<int>(), url.substr(url.rfind("state=") + 6));
  const auto answered = td::net::fetch(back);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->status, 200) << answered->body;

  ASSERT_TRUE(eventually([&] {
    return program_log(home_).find(
               "[agents] codex: sign-in detected — refocused Tessaren (self-activation, no popup)") != std::string::npos;
  }, 60s)) << program_log(home_);
  const std::string log = program_log(home_);
  EXPECT_NE(log.find("[agents] codex: signed in, login process ended (true)"), std::string::npos) << log;
  EXPECT_TRUE(eventually([&] { return wm_state().find("Normal") != std::string::npos; }, 10s))
      << wm_state();
  EXPECT_TRUE(eventually(
      [&] { return x({"xdotool", "getactivewindow"}).substr(0, window.size()) == window; }, 10s))
      << x({"xdotool", "getactivewindow"});
  EXPECT_EQ(call("GET", base_ + "/agents/login-url?key=codex"),
            json::parse(R"({"authed":true,"detail":"signed in","key":"codex","ok":true})"));
  EXPECT_EQ(log.find(url.substr(url.find('?'))), std::string::npos);
}

}  // namespace
