// The editor layout API as the running program serves it on its proxy port, from a fresh home:
// the empty layout, the probe, a replace and its stale twin, name lookup, the event stream with
// a change announced on it, the saved layout file, and an unknown sub-route.

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_process.h"
#include "net/loopback_test_support.h"
#include "proxy/raw_http.h"

namespace {

using nlohmann::json;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using ::testing::HasSubstr;

const std::string kApi = "/api/workspaces/editor/user/workspace/current";

std::string program_log(const AppHome& home) {
  return td::testing_support::read_text(home.config() / "tessaren-desktop.log");
}

template <class Done>
bool eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(LayoutProcess, AFreshHomeServesTheLayoutApiOnTheProxyPort) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (the tests run under xvfb-run)";
  AppHome home;
  AppProcess app(home, {}, {{"TD_FERRIN_HOST", "127.0.0.1:1"}}, TD_APP_BINARY);
  int port = 0;
  ASSERT_TRUE(eventually([&] {
    std::smatch match;
    const std::string log = program_log(home);
    if (!std::regex_search(log, match, std::regex(R"(\[proxy\] Listening on http://127\.0\.0\.1:([0-9]+))"))) return false;
    port = std::stoi(match[1]);
    return true;
  })) << program_log(home);
  const auto p = static_cast<std::uint16_t>(port);
  auto call = [p](const std::string& method, const std::string& sub, const std::optional<std::string>& body = std::nullopt) {
    return td::test::raw_call(p, method, kApi + sub, body);
  };

  EXPECT_EQ(call("GET", "").body, "null");
  EXPECT_EQ(call("GET", "/probe").body, R"({"browser_connected":false,"sse_connections":0,"window_mode":"webview"})");
  const std::string layout =
      R"({"_rev": 1, "root": {"type": "leaf", "id": "main", "activeTabIndex": 0, "tabs": [)"
      R"({"id": "t1", "panelType": "web", "panelState": {"displayName": "Docs"}},)"
      R"({"id": "t2", "panelType": "web", "panelState": {"displayName": "Doctor"}}]}})";
  EXPECT_EQ(call("PUT", "", layout).body, R"({"ok":true,"rev":2})");
  const auto stale = call("PUT", "", layout);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json()["error"], "stale");
  EXPECT_EQ(stale.json()["rev"], 2);
  EXPECT_EQ(stale.json()["based_on"], 1);
  EXPECT_THAT(program_log(home), HasSubstr("[workspace] PUT /current refused: client rev 1 behind live rev 2"));
  EXPECT_EQ(td::test::count_of(program_log(home), "[proxy] Owner/repo set: user/workspace"), 1u);

  const auto docs = call("GET", "/tabs/find?name=DOCS");
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.json()["name"], "Docs");
  const auto doc = call("GET", "/tabs/find?name=doc");
  EXPECT_EQ(doc.status, 404);
  EXPECT_EQ(doc.json()["error"], "No tab found with name \"doc\"");
  EXPECT_EQ(doc.json()["closeMatches"], json::array({"Docs", "Doctor"}));

  td::test::StreamReader stream(p, kApi + "/events");
  EXPECT_THAT(stream.next("\n\n"), HasSubstr("\r\n\r\ndata: {\"connectionId\":\"td-local\",\"type\":\"connected\"}\n\n"));
  EXPECT_EQ(stream.next("\n\n"), "data: {\"type\":\"heartbeat\"}\n\n");
  EXPECT_EQ(call("GET", "/probe").body, R"({"browser_connected":true,"sse_connections":1,"window_mode":"webview"})");
  ASSERT_EQ(call("POST", "/tabs", std::string(R"({"panelType": "web", "displayName": "Notes"})")).status, 200);
  EXPECT_EQ(stream.next("\n\n"), "data: {\"rev\":3,\"type\":\"workspace_updated\"}\n\n");

  const auto file = home.config() / "layouts" / "user__workspace.json";
  ASSERT_TRUE(eventually([&] { return td::testing_support::read_text(file).find("Notes") != std::string::npos; },
                         std::chrono::seconds(20)));
  const std::string saved = td::testing_support::read_text(file);
  const json parsed = json::parse(saved, nullptr, false);
  EXPECT_EQ(saved, parsed.dump(2));
  EXPECT_FALSE(parsed.contains("_rev"));
  EXPECT_EQ(parsed["root"]["tabs"][2]["panelState"]["displayName"], "Notes");

  const auto unknown = call("GET", "/");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"Unknown workspace endpoint: GET /current/"})");
}

}  // namespace
