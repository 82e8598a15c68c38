// The "/agents/" family as the running program answers it, with no workspace machine answering:
// the set-up marker in the program's configuration folder, the refusals, and the catalog and
// facts that say the workspace is not answering.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "net/http_client.h"
#include "program_log.h"
#include "support/requirement.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using td::testing_support::announced_control_port;
using td::testing_support::program_log;
using td::testing_support::read_text;

class AgentsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
    td::testing_support::start_without_machines(home_, app_);
    port_ = announced_control_port(home_);
    ASSERT_GT(port_, 0) << program_log(home_);
  }

  json call(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt) {
    td::net::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    if (body) {
      request.headers = {{"Content-Type", "application/json"}};
      request.body = *body;
    }
    request.timeout = std::chrono::seconds(180);
    const auto response = td::net::fetch(request);
    EXPECT_TRUE(response) << target << ": " << (response ? "" : response.error());
    if (!response) return nullptr;
    EXPECT_EQ(response->status, 200) << target << ": " << response->body;
    return json::parse(response->body, nullptr, false);
  }

  AppHome home_;
  std::optional<AppProcess> app_;
  int port_ = 0;
};

TEST_F(AgentsProcess, TheSetUpMarkerOnAFreshHome) {
  EXPECT_EQ(call("GET", "/agents/setup-state"),
            json::parse(R"({"agents":[],"at":null,"done":false,"ok":true,"presented":false,"skipped":false})"));
  EXPECT_EQ(call("POST", "/agents/setup-done", R"({"skipped":"yes","agents":["codex","nobody","claude","codex",5]})"),
            json::parse(R"({"agents":["codex","claude","codex"],"done":true,"ok":true,"skipped":false})"));
  const fs::path marker = home_.config() / "agent-harnesses.json";
  const std::string stored = read_text(marker);
  const json presented = call("POST", "/agents/present", "{}");
  EXPECT_EQ(presented["done"], true) << presented.dump();
  EXPECT_EQ(presented["emitted"], true) << presented.dump();
  EXPECT_EQ(read_text(marker), stored);

  EXPECT_EQ(call("GET", "/agents/present"),
            json::parse(R"({"error":"no such /agents route: /agents/present","ok":false})"));
  EXPECT_EQ(call("POST", "/agents/present?machine=a/b", "{}"),
            json::parse(R"({"error":"invalid machine name: use 1-64 letters, digits, '.', '_', '-' or '%'","ok":false})"));
  for (const auto& entry : fs::directory_iterator(home_.config())) {
    EXPECT_NE(entry.path().filename(), "agent-harnesses@a") << entry.path();
    EXPECT_EQ(entry.path().filename().string().find("agent-harnesses@"), std::string::npos) << entry.path();
  }
}

TEST_F(AgentsProcess, CatalogAndFactsWhileTheWorkspaceIsSilent) {
  const json catalog = call("GET", "/agents/catalog");
  EXPECT_EQ(catalog["ok"], false) << catalog.dump();
  EXPECT_EQ(catalog["retryable"], true);
  EXPECT_EQ(catalog["error"], "Your workspace is still starting. This takes a minute; checking again shortly.");
  std::vector<std::string> keys;
  for (const json& row : catalog["agents"]) keys.push_back(row.value("key", ""));
  EXPECT_EQ(keys, (std::vector<std::string>{"claude", "codex", "antigravity", "kimi", "grok"}));
  EXPECT_EQ(catalog["agents"][4]["detail"],
            "Grok Bot needs Velk Bridge, which is not running (start the Velk Bridge app)");

  const json facts = call("GET", "/agents/facts");
  EXPECT_EQ(facts["ok"], false);
  EXPECT_EQ(facts["error"], "editor exec route (:8821) is not answering; status unknown until it is back");
  EXPECT_EQ(call("GET", "/agents/changes?since=0")["ok"], true);
}

// The sign-in verbs are the harness's own: a host app's connect with no bridge app running, the
// refusals of bad input, a host app's install while neither the dock nor the bridge answers, and
// the start log that lists no part of the harness as still to come.
TEST_F(AgentsProcess, SignInVerbsWithoutTheBridgeOrAWorkspace) {
  const json grok = call("POST", "/agents/login", R"({"key":"grok"})");
  EXPECT_EQ(grok["ok"], false) << grok.dump();
  EXPECT_EQ(grok["bound"], false);
  for (const char* member : {"opened", "ensured", "login"}) EXPECT_TRUE(grok[member].is_null()) << member;
  EXPECT_EQ(call("POST", "/agents/login-input", R"({"key":"codex"})"),
            json::parse(R"x({"error":"need {key, value} (value = base64)","ok":false})x"));
  EXPECT_EQ(call("POST", "/agents/login", R"({})"), json::parse(R"({"error":"missing 'key'","ok":false})"));
  // The install asks the main page's dock through the dock wire first and answers with its reply;
  // a signed-out page shows no dock, so the wire answers only at its 245 s limit. The test sends
  // the install and does not wait for it: no answer comes while the dock is silent.
  td::net::HttpRequest install;
  install.method = "POST";
  install.url = "http://127.0.0.1:" + std::to_string(port_) + "/agents/install";
  install.headers = {{"Content-Type", "application/json"}};
  install.body = R"({"key":"grok"})";
  install.timeout = std::chrono::seconds(2);
  EXPECT_FALSE(td::net::fetch(install).has_value());

  const std::string log = program_log(home_);
  const auto line_of = [&](const std::string& head) {
    const size_t at = log.find(head);
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
  };
  const std::string modules = line_of("[app] Not available in this build: ") + ",";
  EXPECT_EQ(modules.find(" agents,"), std::string::npos) << modules;
  EXPECT_EQ(line_of("[app] Slots not available in this build: ").find("agents."), std::string::npos) << log;
  EXPECT_EQ(line_of("[app] Slots of parts still to come: ").find("agents."), std::string::npos) << log;
}

}  // namespace
