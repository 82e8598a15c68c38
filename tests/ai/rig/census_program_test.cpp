// The whole program against the editor rig: signed in through the cloud stand-in, its main page
// shows the rig's workbench, and its own control API answers a fresh census of the agents the
// test opens, then wakes the long-poll.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "net/http_client.h"
#include "rig/editor_rig.h"
#include "support/fake_cloud.h"

namespace {

using nlohmann::json;
using td::test::EditorRig;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kCensusProgramRegistered = (EditorRig::shared(), true);

std::string program_log(const AppHome& home) { return td::testing_support::read_text(home.config() / "tessaren-desktop.log"); }

int control_port(const AppHome& home) {
  static const std::regex line(R"(\[control\] AI control API on http://127\.0\.0\.1:([0-9]+))");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch match;
    const std::string log = program_log(home);
    if (std::regex_search(log, match, line)) return std::stoi(match[1]);
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

json call(const std::string& method, const std::string& url, std::chrono::seconds limit = 60s) {
  td::net::HttpRequest request;
  request.method = method;
  request.url = url;
  request.timeout = limit;
  if (method == "POST") {
    request.headers = {{"Content-Type", "application/json"}};
    request.body = "{}";
  }
  // An answer that did not come, or is no JSON object, reads as a refusal naming why: the callers
  // below read members of it, and say what they got when it is not what they wanted.
  const auto response = td::net::fetch(request);
  if (!response) return json{{"ok", false}, {"fetch_error", response.error()}};
  json answer = json::parse(response->body, nullptr, false);
  return answer.is_object() ? answer : json{{"ok", false}, {"body", response->body}};
}

class CensusProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program shows the rig's workbench: the rig then opens no window of its own, whose tab
    // strip would be a second one on the same editor (the other files of this program need it).
    const char* window = std::getenv("TD_RIG_WINDOW");
    if (!window || std::string_view(window) != "none") {
      GTEST_SKIP() << "run through the ai_census_program entry (a rig without a window of its own)";
    }
    TD_REQUIRE_EDITOR_RIG();
    // The program's port set names the rig's editor.
    std::ofstream(home_.config() / "ports.json")
        << fmt::format(R"({{"code_server": {}, "proxy": {}, "control": {}, "cdp": {}, "hostname": "127.0.0.1"}})",
                       rig().code_server_port(), td::testing_support::free_port(), td::testing_support::free_port(),
                       td::testing_support::free_port());
    std::ofstream(home_.config() / "cloud.json") << json{{"api_base", cloud_.base_url()}, {"approval_base", cloud_.base_url()}}.dump();
    std::ofstream(home_.config() / "tessaren-session.txt") << "S1";
    cloud_.hook("session", {{"token", "S1"}, {"user", {{"id", "u1"}, {"name", "Ada"}, {"email", "ada@example.com"}}}});
    auto env = rig().program_environment();
    env["TD_TEST_CLOUD_HTTP"] = "1";
    app_.emplace(home_, std::vector<std::string>{}, env, TD_APP_BINARY);
    const int port = control_port(home_);
    ASSERT_GT(port, 0) << program_log(home_);
    base_ = "http://127.0.0.1:" + std::to_string(port);
    auto editor = rig().wait_for_editor();
    ASSERT_TRUE(editor) << editor.error() << "\n" << program_log(home_);
  }
  static EditorRig& rig() { return EditorRig::shared(); }
  static std::size_t tab_count() {
    auto tabs = rig().tabs();
    return tabs ? tabs->size() : 0;
  }

  AppHome home_;
  td::test::FakeCloud cloud_{home_.root()};
  std::optional<AppProcess> app_;
  std::string base_;
};

TEST_F(CensusProgramTest, FreshCensusOfTheProgramsOwnEditor) {
  // Parked: nothing is scanned.
  EXPECT_EQ(call("GET", base_ + "/ai-threads?fresh=1")["activated"], false);
  EXPECT_EQ(call("POST", base_ + "/ai-threads/activate"), json({{"active", true}, {"ok", true}}));
  // The rig drives the program's editor through the extension alone: this process shows no
  // workbench of its own to look into.
  TD_ASSERT_RIG_STEP(rig().command("workbench.action.focusFirstEditorGroup"));
  TD_ASSERT_RIG_STEP(rig().command("claude-vscode.editor.open"));
  ASSERT_TRUE(rig().wait_until([] { return tab_count() == 1; }, 90s));
  TD_ASSERT_RIG_STEP(rig().command("workbench.action.focusSecondEditorGroup"));
  TD_ASSERT_RIG_STEP(rig().command("chatgpt.newCodexPanel"));
  ASSERT_TRUE(rig().wait_until([] { return tab_count() == 2; }, 90s));

  // The sequence now: a poll below it answers at once, one at it waits up to 25 s for the first
  // census. The client's limit leaves that wait room on a loaded machine.
  const json current = call("GET", base_ + "/ai-threads/wait?since=0", 90s);
  ASSERT_TRUE(current.contains("seq")) << current.dump();
  const std::uint64_t since = current["seq"].get<std::uint64_t>();
  // A long-poll client asks again after each heartbeat until the tree moves past what it saw.
  auto waiting = std::async(std::launch::async, [&] {
    json answer;
    const auto until = std::chrono::steady_clock::now() + 150s;
    while (std::chrono::steady_clock::now() < until) {
      answer = call("GET", base_ + "/ai-threads/wait?since=" + std::to_string(since), 90s);
      if (!answer.value("heartbeat", false)) break;
    }
    return answer;
  });
  json census;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    census = call("GET", base_ + "/ai-threads?fresh=1");
    if (census.value("ok", false) && census["summary"]["by_type"] == json({{"claude", 1}, {"codex", 1}})) break;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_EQ(census.value("ok", false), true) << census.dump() << "\n" << program_log(home_);
  ASSERT_EQ(census["summary"]["by_type"], json({{"claude", 1}, {"codex", 1}}))
      << census.dump() << "\n" << program_log(home_);
  EXPECT_EQ(census["groups"][0]["threads"][0]["tid"], "g0t0");
  EXPECT_EQ(census["groups"][0]["threads"][0]["type"], "claude");
  EXPECT_EQ(census["groups"][1]["threads"][0]["tid"], "g1t0");
  EXPECT_EQ(census["groups"][1]["threads"][0]["type"], "codex");
  EXPECT_EQ(census["summary"]["by_type"], json({{"claude", 1}, {"codex", 1}}));
  EXPECT_EQ(census["_hint"]["note"].get<std::string>().size(), 284u);
  EXPECT_TRUE(census["walk_current"].is_null());
  // The stored census woke the waiter.
  const json woken = waiting.get();
  EXPECT_GT(woken.value("seq", 0), since) << woken.dump();
  EXPECT_EQ(woken["ok"], true);
}

}  // namespace
