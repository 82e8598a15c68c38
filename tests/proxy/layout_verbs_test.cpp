// The control API's layout verbs over real HTTP: the control server with this build's route
// table in front of the proxy's real listener serving the layout API, a port nothing listens on,
// and one that takes the connection and never answers.

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "base/slot.h"
#include "control/dispatch_harness.h"
#include "layout/verbs/layout_verbs.h"
#include "proxy/layout_test_documents.h"
#include "proxy/raw_http.h"
#include "proxy_test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using td::test::DispatchHarness;
using td::test::ProxyUnderTest;
using td::test::raw_call;

// Each test starts from a layout written straight to the proxy, sends verbs to the control server,
// and reads the layout back from the proxy, so a verb's reply is checked against what was really
// stored. The control routes find the proxy through the runtime ports, which a test can redirect
// to make the layout API unreachable. Steps within a test build on each other: a later index or
// pane id depends on the moves, splits and swaps before it.
const std::string& kApi = td::test::kLayoutApi;

json tab(const std::string& id, const std::string& name, const std::string& type = "web") {
  return td::test::layout_tab(id, name, type);
}
// The names are chosen for the lookups: "docs" and "Doctor" share a beginning, and "Twin" and
// "twin" differ only in case, so a name that ignores case matches both. With VS Code's own tab the
// layout holds five tabs.
json base_layout() {
  return td::test::two_pane_layout({tab("docs", "docs"), tab("doctor", "Doctor"), tab("dup1", "Twin"), tab("dup2", "twin")});
}

class LayoutVerbs : public ::testing::Test {
 protected:
  // The routes are installed anew for each test because one test replaces them with a set that has
  // a short time limit. A failed PUT is fatal here, so no test body runs on an unknown layout.
  void SetUp() override {
    td::layout::install_layout_routes(routes_);
    ASSERT_EQ(raw_call(proxy_.port(), "PUT", kApi, base_layout().dump()).status, 200);
  }
  // A verb that fails still answers 200 and tells of the failure in its body, so callers must
  // check "ok" or "error" themselves.
  json post(const std::string& path, const json& body) {
    const auto reply = control_.send("POST", path, body.dump());
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    return reply.json();
  }
  // Asks the proxy directly and not through the control server, so it works even while point_at
  // has sent the routes elsewhere.
  json layout() { return raw_call(proxy_.port(), "GET", kApi).json(); }
  // Changes the proxy's port alone and keeps the other runtime ports as they are.
  void point_at(std::uint16_t port) {
    td::base::PortConfig ports = td::base::get_runtime_ports();
    ports.proxy = port;
    td::base::set_runtime_ports(ports);
  }

  // The program's limits; it lives as long as the routes may.
  static inline const td::layout::LayoutRoutes routes_{};
  // Declared before control_, so it is destroyed after it: the control server goes first, while
  // the proxy it forwards to still exists.
  ProxyUnderTest proxy_;
  DispatchHarness control_;
};

TEST_F(LayoutVerbs, TabVerbsPickOneTabForwardAndCarryTheCommandLineAndTheVsCodeWarning) {
  const json moved = post("/workspace/tabs/move", {{"name", "DOCS"}, {"targetPanelId", "vs"}});
  EXPECT_EQ(moved["ok"], true) << moved.dump();
  EXPECT_EQ(moved["action"], "tabs/move");
  EXPECT_EQ(moved["tabId"], "docs");
  // The pane and index in the reply are where the tab was found, before the move: first in
  // "right". Afterwards it is second in "vs", behind "code".
  EXPECT_EQ(moved["panelId"], "right");
  EXPECT_EQ(moved["tabIndex"], 0);
  EXPECT_EQ(moved["_hints"]["velk_cli"], "velk-cli tessaren workspace move-tab --source-name <tab> --to-panel-id <pane>");
  EXPECT_THAT(moved["_hints"]["vscode"]["warning"].get<std::string>(),
              StartsWith("STOP AND CHECK: this tab now covers the VS Code pane. "));
  // The warning comes from the layout API's own answer, kept under "result", and is repeated in
  // the top-level hints.
  EXPECT_EQ(moved["_hints"]["vscode"], moved["result"]["_hints"]["vscode"]);
  EXPECT_EQ(moved["_hints"]["related"], json::array({"/workspace/get", "/workspace/tabs", "/workspace/tabs/find"}));
  EXPECT_EQ(layout()["root"]["first"]["tabs"][1]["id"], "docs");

  // targetPanel stands in for a missing targetPanelId; a tabId decides over a name.
  const json back = post("/workspace/tabs/move", {{"tabId", "docs"}, {"name", "Doctor"}, {"targetPanel", "right"}});
  EXPECT_EQ(back["ok"], true) << back.dump();
  EXPECT_FALSE(back["_hints"].contains("vscode"));
  EXPECT_EQ(layout()["root"]["second"]["tabs"].back()["id"], "docs");

  // An ambiguous name changes nothing; the reply lists the ids to choose from.
  const json twins = post("/workspace/tabs/activate", {{"name", "TWIN"}});
  EXPECT_EQ(twins["ok"], false);
  EXPECT_EQ(twins["error"], "2 tabs match; pass tabId");
  EXPECT_EQ(twins["matches"], json::array({"dup1", "dup2"}));
  EXPECT_EQ(twins["_hints"]["velk_cli"], "velk-cli tessaren workspace active-tab --name <tab>");
  const json none = post("/workspace/tabs/close", {{"name", "nothing"}});
  EXPECT_EQ(none["error"], "no such tab");
  // Tabs are listed as "name (id)", with the left pane's first.
  EXPECT_EQ(none["tabs"][0], "VS Code (code)");

  // A pane and an index also pick a tab. "docs" left and came back at the end, so index 0 is now
  // "Doctor".
  const json active = post("/workspace/tabs/activate", {{"panelId", "right"}, {"tabIndex", 0}});
  EXPECT_EQ(active["ok"], true) << active.dump();
  EXPECT_EQ(active["name"], "Doctor");
  const json removed = post("/workspace/tabs/remove", {{"id", "dup1"}});
  EXPECT_EQ(removed["ok"], true) << removed.dump();
  EXPECT_EQ(layout().dump().find("dup1"), std::string::npos);
}

TEST_F(LayoutVerbs, SplitResizeSwapGetAndClosePanel) {
  // Ratios are held between 0.1 and 0.9: 0.95 is stored as 0.9 here, and the 0.01 of the split
  // below as 0.1.
  const json resized = post("/workspace/resize", {{"splitId", "s0"}, {"ratio", 0.95}});
  EXPECT_EQ(resized["ok"], true) << resized.dump();
  EXPECT_EQ(resized["ratio"], 0.9);
  EXPECT_EQ(resized["splitId"], "s0");
  EXPECT_EQ(layout()["root"]["ratio"], 0.9);
  // A null body counts as one without fields, so the missing split id shows as '' in the error.
  const json no_split = post("/workspace/resize", json());
  EXPECT_EQ(no_split["ok"], false);
  EXPECT_EQ(no_split["error"], "no split '' (GET /workspace/get shows the tree; splits carry an id and a ratio)");
  EXPECT_EQ(no_split["_hints"]["velk_cli"], "velk-cli tessaren workspace resize --split-id <id> --ratio 0.6");

  const json split = post("/workspace/split", {{"panelId", "right"}, {"direction", "vertical"}, {"ratio", 0.01},
                                               {"panelType", "web"}, {"displayName", "New"}});
  EXPECT_EQ(split["ok"], true) << split.dump();
  // The split takes the place of the leaf "right" in the tree, and that leaf keeps its id beneath
  // it, which is why the swap can still name it.
  EXPECT_EQ(layout()["root"]["second"]["ratio"], 0.1);

  const json swapped = post("/workspace/swap", {{"panelA", "vs"}, {"panelB", "right"}});
  EXPECT_EQ(swapped["ok"], true) << swapped.dump();
  EXPECT_EQ(layout()["root"]["first"]["tabs"][0]["id"], "docs");  // the panes' tabs trade places

  const auto got = control_.get("/workspace/get");
  EXPECT_EQ(got.json()["ok"], true);
  EXPECT_EQ(got.json()["workspace"]["root"], layout()["root"]);
  EXPECT_EQ(got.json()["_hints"]["velk_cli"], "velk-cli tessaren workspace get");

  // An id with a space and a slash must reach the layout API as one id; it answers with its
  // ordinary "Panel not found".
  const json refused = post("/workspace/close-panel", {{"panelId", "no such/pane"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["panelId"], "no such/pane");
  EXPECT_EQ(refused["result"], (json{{"error", "Panel not found"}}));
  const json closed = post("/workspace/close-panel", {{"panelId", "right"}});  // VS Code's tabs since the swap
  EXPECT_EQ(closed["ok"], true) << closed.dump();
  EXPECT_EQ(closed.value("_hints", json()).value("vscode", json()).value("undo", json()).value("route", ""),
            "POST /workspace/split (desktop) or POST .../current/splits");
}

TEST_F(LayoutVerbs, ThePassthroughsListCreateAndFindTabs) {
  const auto listed = control_.get("/workspace/tabs");
  EXPECT_EQ(listed.json()["tabs"].size(), 5u);
  EXPECT_EQ(listed.json()["_hints"]["related"], json::array({"/workspace/tabs/find", "/targets", "/container-status"}));
  EXPECT_EQ(control_.get("/workspace/tabs/").body, listed.body);

  const auto created = control_.send("POST", "/workspace/tabs", R"({"panelType": "web", "displayName": "Fresh"})");
  EXPECT_EQ(created.json()["name"], "Fresh") << created.body;
  EXPECT_EQ(created.json()["_hints"]["related"], json::array({"/workspace/tabs", "/workspace/tabs/find", "/eval"}));
  const auto garbled = control_.send("POST", "/workspace/tabs/", "not json");
  EXPECT_EQ(garbled.json()["error"], "Invalid JSON body");

  const auto found = control_.get("/workspace/tabs/find?name=FRESH");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.json()["name"], "Fresh");
  // The route matches by its beginning, so "findXYZ" still finds tabs. "Doc" is nobody's whole
  // name: the 404 passes through with the names that contain it, whatever their case.
  const auto near = control_.get("/workspace/tabs/findXYZ?name=Doc");
  EXPECT_EQ(near.status, 404);
  EXPECT_EQ(near.json()["closeMatches"], json::array({"docs", "Doctor"}));
  EXPECT_NE(near.header("access-control-allow-origin"), "*");
  EXPECT_EQ(near.header("content-type"), "application/json");
}

TEST_F(LayoutVerbs, AClosedPortAndASilentOneAreReportedBeforeAnyChange) {
  point_at(td::test::free_port());
  const json closed = post("/workspace/get", json());
  EXPECT_EQ(closed["ok"], false);
  EXPECT_THAT(closed["error"].get<std::string>(), StartsWith("workspace API: "));
  EXPECT_EQ(closed["_hints"]["velk_cli"], "velk-cli tessaren workspace get");
  EXPECT_TRUE(control_.get("/workspace/tabs").json().contains("error"));

  // Takes connections, reads nothing, answers nothing.
  boost::asio::io_context io;
  // Nothing calls accept, but the kernel completes connections into the listen queue. Connecting
  // therefore succeeds, and only the request limit can end the wait.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
  point_at(silent.local_endpoint().port());
  // Lives as long as the routes may: every test installs its own again when it starts.
  static const td::layout::LayoutRoutes quick({.request_limit = 300ms});
  td::layout::install_layout_routes(quick);
  const auto start = std::chrono::steady_clock::now();
  const json silent_move = post("/workspace/tabs/move", {{"name", "docs"}, {"targetPanelId", "vs"}});
  EXPECT_EQ(silent_move["ok"], false);
  EXPECT_THAT(silent_move["error"].get<std::string>(), StartsWith("workspace API: "));
  const auto find = control_.get("/workspace/tabs/find?name=x");
  // An unreachable layout API gives 200 with an "error", unlike the 404 for a name without a
  // match.
  EXPECT_EQ(find.status, 200);
  EXPECT_TRUE(find.json().contains("error"));
  // Two calls with a 300 ms limit fit well within this bound; it leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  point_at(proxy_.port());
  // "docs" is still first in "right", so the move that got no answer left the stored layout alone.
  EXPECT_EQ(layout()["root"]["second"]["tabs"][0]["id"], "docs");
}

}  // namespace
