// The whole program against the editor rig: the agents' catalog in both its forms, twenty
// concurrent catalogs sharing one sign-in check per agent, and an API key that no process's
// arguments and no root-helper call ever show.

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
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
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
  ASSERT_TRUE(rig().behave({{"path", "/exec"}, {"status", 404}}));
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

}  // namespace
