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
#include "net/http_client.h"
#include "net/loopback_test_support.h"
#include "program_log.h"
#include "proxy/raw_http.h"

namespace {

using nlohmann::json;
using td::testing_support::announced_control_port;
using td::testing_support::AppHome;
using td::testing_support::AppProcess;
using ::testing::HasSubstr;

// The base path of each call; a sub-route is appended to it as is, so an empty one addresses the
// layout itself and "/" is a different route.
const std::string kApi = "/api/workspaces/editor/user/workspace/current";

using td::testing_support::program_log;

// The proxy port the running program announces.
int proxy_port(const AppHome& home) {
  // The capture group holds the port's digits. Callers assert that the result is above 0 before
  // they narrow it to 16 bits.
  return td::testing_support::announced_port(home, R"(\[proxy\] Listening on http://127\.0\.0\.1:([0-9]+))");
}

// Tries `done` at least once, then every 50 ms. The limit is looked at only after a failed try, so
// a slow `done` can run past it, and a success that comes late still counts.
template <class Done>
bool eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The steps share one running program and build on each other's revisions: the first PUT makes rev
// 2, the stale one changes nothing, and the POST of a tab makes rev 3. A layout change added in
// between shifts the numbers expected later.
TEST(LayoutProcess, AFreshHomeServesTheLayoutApiOnTheProxyPort) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (the tests run under xvfb-run)";
  AppHome home;
  // Declared after `home`, so it is destroyed first and the folder object outlives the process
  // object that uses it.
  AppProcess app(home, {}, {{"TD_FERRIN_HOST", "127.0.0.1:1"}}, TD_APP_BINARY);
  const int port = proxy_port(home);
  ASSERT_GT(port, 0) << program_log(home);
  const auto p = static_cast<std::uint16_t>(port);
  auto call = [p](const std::string& method, const std::string& sub, const std::optional<std::string>& body = std::nullopt) {
    return td::test::raw_call(p, method, kApi + sub, body);
  };

  EXPECT_EQ(call("GET", "").body, "null");
  // The whole body is compared as text, so key order and the lack of spaces count too.
  EXPECT_EQ(call("GET", "/probe").body, R"({"browser_connected":false,"sse_connections":0,"window_mode":"webview"})");
  const std::string layout =
      R"({"_rev": 1, "root": {"type": "leaf", "id": "main", "activeTabIndex": 0, "tabs": [)"
      R"({"id": "t1", "panelType": "web", "panelState": {"displayName": "Docs"}},)"
      R"({"id": "t2", "panelType": "web", "panelState": {"displayName": "Doctor"}}]}})";
  EXPECT_EQ(call("PUT", "", layout).body, R"({"ok":true,"rev":2})");
  // The same text again still says `_rev` 1 while the live layout is at 2, hence 409 with
  // `based_on` 1 and `rev` 2.
  const auto stale = call("PUT", "", layout);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json()["error"], "stale");
  EXPECT_EQ(stale.json()["rev"], 2);
  EXPECT_EQ(stale.json()["based_on"], 1);
  EXPECT_THAT(program_log(home), HasSubstr("[workspace] PUT /current refused: client rev 1 behind live rev 2"));
  // Several requests have named this workspace by now, yet the line may stand in the log only
  // once.
  EXPECT_EQ(td::test::count_of(program_log(home), "[proxy] Owner/repo set: user/workspace"), 1u);

  // Case is ignored but the whole name must match: "DOCS" finds "Docs", while "doc" is only the
  // beginning of "Docs" and "Doctor" and gets both back as close matches.
  const auto docs = call("GET", "/tabs/find?name=DOCS");
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.json()["name"], "Docs");
  const auto doc = call("GET", "/tabs/find?name=doc");
  EXPECT_EQ(doc.status, 404);
  EXPECT_EQ(doc.json()["error"], "No tab found with name \"doc\"");
  EXPECT_EQ(doc.json()["closeMatches"], json::array({"Docs", "Doctor"}));

  td::test::StreamReader stream(p, kApi + "/events");
  // The first read also holds the response headers, so it is matched by a part. Their "\r\n\r\n"
  // does not contain "\n\n", so the read ends after the first event; later reads hold one event
  // each and are compared whole.
  EXPECT_THAT(stream.next("\n\n"), HasSubstr("\r\n\r\ndata: {\"connectionId\":\"td-local\",\"type\":\"connected\"}\n\n"));
  EXPECT_EQ(stream.next("\n\n"), "data: {\"type\":\"heartbeat\"}\n\n");
  // The open stream is what turns `browser_connected` to true, so this must run while `stream` is
  // alive.
  EXPECT_EQ(call("GET", "/probe").body, R"({"browser_connected":true,"sse_connections":1,"window_mode":"webview"})");
  ASSERT_EQ(call("POST", "/tabs", std::string(R"({"panelType": "web", "displayName": "Notes"})")).status, 200);
  EXPECT_EQ(stream.next("\n\n"), "data: {\"rev\":3,\"type\":\"workspace_updated\"}\n\n");

  const auto file = home.config() / "layouts" / "user__workspace.json";
  // The file is polled because the answer to the POST does not promise that the save is done. It
  // waits for "Notes" and not just for the file, which may already hold the earlier two-tab
  // layout.
  ASSERT_TRUE(eventually([&] { return td::testing_support::read_text(file).find("Notes") != std::string::npos; },
                         std::chrono::seconds(20)));
  const std::string saved = td::testing_support::read_text(file);
  const json parsed = json::parse(saved, nullptr, false);
  // Equal only if the file is valid JSON with two-space indents, sorted keys and no newline at the
  // end; text that does not parse fails here instead of throwing.
  EXPECT_EQ(saved, parsed.dump(2));
  EXPECT_FALSE(parsed.contains("_rev"));
  EXPECT_EQ(parsed["root"]["tabs"][2]["panelState"]["displayName"], "Notes");

  const auto unknown = call("GET", "/");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"Unknown workspace endpoint: GET /current/"})");
}

// The page side, shared workspaces and the control API's layout verbs, reached through the running
// program's own wiring: its proxy port and its control port.
TEST(LayoutProcess, PageBridgesSharedWorkspacesAndTheControlVerbsAreServed) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (the tests run under xvfb-run)";
  AppHome home;
  AppProcess app(home, {}, {{"TD_FERRIN_HOST", "127.0.0.1:1"}}, TD_APP_BINARY);
  const int port = proxy_port(home);
  ASSERT_GT(port, 0) << program_log(home);
  const int control = announced_control_port(home);
  ASSERT_GT(control, 0) << program_log(home);
  const auto p = static_cast<std::uint16_t>(port);
  auto call = [p](const std::string& method, const std::string& sub, const std::optional<std::string>& body = std::nullopt) {
    return td::test::raw_call(p, method, kApi + sub, body);
  };
  // Sends a POST to the control port. A failed request gives a null value and an answer that is
  // not JSON a discarded one; looking up a key in either const result throws, which fails the
  // test.
  auto verb = [control](const std::string& path, const json& body) {
    td::net::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(control) + path;
    request.body = body.dump();
    request.headers.add("Content-Type", "application/json");
    const auto answer = td::net::fetch(request);
    return answer ? json::parse(answer->body, nullptr, false) : json();
  };

  // No page: the bridged screenshot is refused with the hint.
  const auto refused = call("PATCH", "/screenshot", std::string("{}"));
  // This has to come before the event stream below is opened, since an open stream counts as a
  // connected browser.
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "screenshot capture refused: no browser session is connected");
  EXPECT_THAT(refused.json()["_hint"].get<std::string>(), HasSubstr("velk-cli tessaren probe"));

  const auto catalog = td::test::raw_call(p, "GET", "/api/panels/catalog");
  EXPECT_EQ(catalog.status, 200);
  EXPECT_EQ(catalog.json()["capabilities"], json::array({"catalog", "apply", "shared-workspaces"}));
  EXPECT_EQ(catalog.json()["desktop"], true);
  ASSERT_EQ(catalog.json()["panels"].size(), 6u);
  EXPECT_EQ(catalog.json()["panels"][3]["name"], "3d-viewer");

  const std::string vscode = "velk/a1b2c3d4-eeee-4000-a000-00000000000e";
  // In `tabs` the outer braces make the array and the inner ones the tab object; with one pair
  // fewer, `tabs` would become an object.
  const json layout = {
      {"root", {{"type", "split"}, {"id", "s0"}, {"direction", "horizontal"}, {"ratio", 0.5},
                {"first", {{"type", "leaf"}, {"id", "vs"}, {"activeTabIndex", 0},
                           {"tabs", {{{"id", "code"}, {"panelType", vscode}, {"panelState", {{"displayName", "VS Code"}}}}}}}},
                {"second", {{"type", "leaf"}, {"id", "right"}, {"activeTabIndex", 0},
                            {"tabs", {{{"id", "d1"}, {"panelType", "web"}, {"panelState", {{"displayName", "docs"}}}}}}}}}}};
  ASSERT_EQ(call("PUT", "", layout.dump()).status, 200);

  // Tab "docs" is the only one in pane "right"; it goes on top of the VS Code tab in "vs", which
  // brings the warning. Split "s0" must survive this, as the resize below names it.
  const json moved = verb("/workspace/tabs/move", {{"name", "docs"}, {"targetPanelId", "vs"}});
  EXPECT_EQ(moved["ok"], true) << moved.dump();
  EXPECT_EQ(moved["_hints"]["velk_cli"], "velk-cli tessaren workspace move-tab --source-name <tab> --to-panel-id <pane>");
  EXPECT_THAT(moved["_hints"]["vscode"]["warning"].get<std::string>(),
              ::testing::StartsWith("STOP AND CHECK: this tab now covers the VS Code pane. "));
  // The ratio is capped: 0.95 is asked for and 0.9 is applied.
  const json resized = verb("/workspace/resize", {{"splitId", "s0"}, {"ratio", 0.95}});
  EXPECT_EQ(resized["ratio"], 0.9) << resized.dump();

  // A page: a bridged sharing request answered once, then apply.
  td::test::StreamReader stream(p, kApi + "/events");
  // Waits until the stream is registered, so that the PATCH below meets a connected page.
  ASSERT_THAT(stream.next("\"connected\"}\n\n"), HasSubstr("connected"));
  // The PATCH does not return until the page answers, so it runs on its own thread while this one
  // plays the page.
  std::thread ask([&] {
    const auto answered = call("PATCH", "/sharing", std::string("{}"));
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, R"({"granted":true})");
  });
  const std::string record = stream.next("sharing_approval_request\"}\n\n");
  std::smatch key;
  // `key` points into `record`, which therefore has to be a named string that outlives it. The
  // `re` delimiter is needed because the pattern itself contains `)"`.
  ASSERT_TRUE(std::regex_search(record, key, std::regex(R"re("bridgeKey":"([0-9a-f-]{36})")re"))) << record;
  // The waiting PATCH receives this body without its `key`, that is {"granted":true}.
  EXPECT_EQ(call("PUT", "/sharing", json{{"key", key[1]}, {"granted", true}}.dump()).body, R"({"ok":true})");
  ask.join();
  // A key works once: after its answer was delivered it is unknown.
  EXPECT_EQ(call("PUT", "/sharing", json{{"key", key[1]}}.dump()).json()["error"], "Unknown bridge key: " + key[1].str());

  auto manifest = [](const std::string& url) {
    return json{{"workspace", {{"workspace_manifest", "1.0"}, {"name", "Team"},
                               {"root", {{"type", "split"}, {"direction", "vertical"}, {"ratio", 0.5},
                                         {"first", {{"type", "leaf"}, {"tabs", {{{"panel", "editor"}}}}}},
                                         {"second", {{"type", "leaf"}, {"tabs", {{{"panel", "webview"}, {"url", url}}}}}}}}}}};
  };
  const auto local = call("POST", "/apply", manifest("http://localhost:3000/").dump());
  EXPECT_EQ(local.status, 400);
  EXPECT_EQ(local.json()["code"], "WORKSPACE_URL_LOCAL");
  const auto applied = call("POST", "/apply", manifest("https://example.com/").dump());
  EXPECT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.json()["applied"], true);
  // The manifest names no pane ids, so "vs" is the id of the earlier layout's VS Code pane,
  // carried over into the applied one.
  EXPECT_EQ(applied.json()["editorPanelId"], "vs");

  const std::string log = program_log(home);
  // Gives the rest of the log line from `head` on, or an empty string if it is absent. The added
  // comma lets " layout," match the last name of the list as well, without matching longer names
  // that begin with "layout".
  const auto line_of = [&](const std::string& head) {
    const std::size_t at = log.find(head);
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at) + ",";
  };
  EXPECT_EQ(line_of("[app] Not available in this build: ").find(" layout,"), std::string::npos) << log;
  EXPECT_EQ(line_of("[app] Slots not available in this build: ").find("layout."), std::string::npos) << log;
}

}  // namespace
