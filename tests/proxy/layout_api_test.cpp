// The editor layout API over loopback against the proxy's real listener, in raw HTTP: every read,
// replace and edit route with its refusals, two PUTs racing on one revision, the event stream's
// exact bytes and heartbeat, a paused stream connection that falls behind, and the saved layout
// coming back at start and on a GET. Each test runs in a process of its own (ctest runs them one
// by one, and a run of the whole program starts each test afresh, proxy_test_support.h), so each
// starts at revision 1 with no layout.

#include <barrier>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/appdata_fixture.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "layout/layout.h"
#include "proxy/layout_test_documents.h"
#include "proxy/raw_http.h"
#include "proxy_test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using td::test::ProxyUnderTest;
using td::test::raw_call;
using td::test::RawReply;
using td::test::StreamReader;
namespace fs = std::filesystem;

// Sends raw HTTP to the layout routes and compares statuses, JSON, log lines and the revision.
// Most tests use LayoutApi, which owns one proxy: they publish a known tree, send an edit and read
// the layout back, so the stored state is checked and not just the answer. Refusals and
// window-mode changes must leave the revision alone. The stream tests read events byte for byte,
// and the restore tests write their files before they build the proxy, because a saved layout is
// looked for at its start or on the first read.
const std::string& kApi = td::test::kLayoutApi;
const std::string& kVscode = td::test::kVscodeType;
const std::string& kShellOrigin = td::test::kShellOriginLine;

json tab(const std::string& id, const std::string& name, const std::string& type = "web") {
  return td::test::layout_tab(id, name, type);
}
// `active` is not checked against the tabs. An empty pane is written with index 0, which is also
// how the API returns a pane whose last tab was closed.
json leaf(const std::string& id, json tabs, std::size_t active = 0) {
  return {{"type", "leaf"}, {"id", id}, {"tabs", std::move(tabs)}, {"activeTabIndex", active}};
}
// VS Code's pane on the left, "right" with Docs and Doctor (focused).
json base_layout() {
  // The tab ids are code, docs and doctor, and Docs is the active tab of "right". The focus
  // matters to the tests: a tab added without a panelId goes to the focused pane.
  return {{"focusedPanelId", "right"},
          {"root", {{"type", "split"}, {"id", "s0"}, {"direction", "horizontal"}, {"ratio", 0.5},
                    {"first", leaf("vs", json::array({tab("code", "VS Code", kVscode)}))},
                    {"second", leaf("right", json::array({tab("docs", "Docs"), tab("doctor", "Doctor")}))}}}};
}

bool is_uuid(const json& text) {
  // regex_match has to cover the whole string: 36 characters, each a lower-case hex digit or a
  // dash, wherever the dashes stand. The type is checked first because get<std::string>() throws
  // on anything but a string.
  return text.is_string() && std::regex_match(text.get<std::string>(), std::regex("[0-9a-f-]{36}"));
}

class LayoutApi : public ::testing::Test {
 protected:
  LayoutApi() = default;
  // For derived fixtures that need other router options, as LayoutStream does for its heartbeat.
  explicit LayoutApi(td::proxy::RouterOptions options) : proxy_(std::move(options)) {}

  // No body (nullopt) is different from an empty or invalid one, and several refusals depend on
  // it. `fields` is raw header text, so each line in it must bring its own "\r\n".
  RawReply call(const std::string& method, const std::string& sub, const std::optional<std::string>& body = std::nullopt,
                const std::string& fields = {}) {
    return raw_call(proxy_.port(), method, kApi + sub, body, fields);
  }
  RawReply call_with(const std::string& method, const std::string& sub, const json& body, const std::string& fields = {}) {
    return call(method, sub, std::optional<std::string>(body.dump()), fields);
  }
  json layout() { return call("GET", "").json(); }
  // The revision, as a read of the layout shows it (0 while there is no layout to read it from).
  std::uint64_t rev() {
    const json doc = layout();
    // Without a layout the answer is `null`, and value() would throw on that, so the type is
    // checked first.
    return doc.is_object() ? doc.value("_rev", 0ull) : 0;
  }
  // A copy of one pane of the live layout (null when there is none).
  json pane_of(const std::string& id) {
    const json doc = layout();
    const json* found = pane(doc, id);
    // Copied because the pointer leads into the local `doc`, which ends with this call.
    return found ? *found : json();
  }
  // The ASSERT returns from this helper only, and the test itself goes on. The documents published
  // here carry no _rev, so they replace the live layout whatever its revision is.
  void publish(const json& doc) { ASSERT_EQ(call_with("PUT", "", doc).status, 200); }
  // Searches depth first, `first` before `second`, and returns a pointer into `doc`, which
  // therefore has to outlive it. The result is null when no pane has the id, so a caller that
  // dereferences it must know that the pane is there.
  const json* pane(const json& doc, const std::string& id) {
    // A lambda can't name itself, so it is given itself as the first argument, `self`.
    auto search = [&](auto&& self, const json& node) -> const json* {
      if (!node.is_object()) return nullptr;
      if (node.value("type", "") == "leaf") return node.value("id", "") == id ? &node : nullptr;
      for (const char* side : {"first", "second"}) {
        if (node.contains(side)) {
          if (const json* found = self(self, node[side])) return found;
        }
      }
      return nullptr;
    };
    return doc.contains("root") ? search(search, doc["root"]) : nullptr;
  }
  // A refusal: its status and error text, and no revision step.
  void expect_refused(const std::string& method, const std::string& sub, const std::optional<std::string>& body,
                      int status, const std::string& error) {
    // Read through the API before and after the call, so a refusal that still stepped the revision
    // would show. With no layout both reads give 0, and the comparison says nothing then.
    const std::uint64_t before = rev();
    const RawReply reply = call(method, sub, body);
    EXPECT_EQ(reply.status, status) << method << " " << sub << " " << body.value_or("");
    EXPECT_EQ(reply.json().value("error", ""), error) << method << " " << sub << " " << body.value_or("");
    EXPECT_EQ(rev(), before) << method << " " << sub;
  }
  static std::string log() { return td::test::log_text(); }

  ProxyUnderTest proxy_;
};

TEST_F(LayoutApi, AFreshProcessAnswersNullCountsNoPageAndRefusesAStaleReplace) {
  // Asked before any layout route, so the owner is still "local". The same question further down
  // answers "user", once the first layout request has set it.
  const RawReply discovery = raw_call(proxy_.port(), "GET", "/containers/x");
  EXPECT_EQ(discovery.json()["repository"], (json{{"name", "workspace"}, {"owner", {{"name", "local"}}}}));

  const RawReply empty = call("GET", "");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "null");
  EXPECT_EQ(empty.header("content-type"), "application/json");
  EXPECT_EQ(call("GET", "/probe").body, R"({"browser_connected":false,"sse_connections":0,"window_mode":"webview"})");

  const json doc = {{"_client", "page-1"}, {"_rev", 1}, {"root", leaf("p", json::array())}};
  // The document is based on revision 1, which is the live one, so it is taken and the revision
  // becomes 2. Sent again unchanged it is still based on 1, and that makes it stale.
  EXPECT_EQ(call_with("PUT", "", doc).body, R"({"ok":true,"rev":2})");
  const RawReply stale = call_with("PUT", "", doc);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json(), (json{{"error", "stale"}, {"rev", 2}, {"based_on", 1},
                                {"hint", "the live tree changed since this client read it; GET /current and re-apply "
                                         "your change"}}));
  EXPECT_THAT(log(), HasSubstr("[workspace] PUT /current — replacing workspace state (rev 1 -> 2)"));
  EXPECT_THAT(log(), HasSubstr("[workspace] PUT /current refused: client rev 1 behind live rev 2"));
  // Several layout requests have come in by now, but the owner and repository are set, and logged,
  // only once.
  EXPECT_EQ(td::test::count_of(log(), "[proxy] Owner/repo set: user/workspace"), 1u);
  EXPECT_EQ(raw_call(proxy_.port(), "GET", "/containers/x").json()["repository"],
            (json{{"name", "workspace"}, {"owner", {{"name", "user"}}}}));

  // The revision a PUT carried is not stored, nor its sender.
  EXPECT_EQ(layout(), (json{{"_rev", 2}, {"root", leaf("p", json::array())}}));
  // A newer revision is as stale as an older one; one that is no whole number counts as none.
  EXPECT_EQ(call_with("PUT", "", json{{"_rev", 9}, {"root", nullptr}}).json()["based_on"], 9);
  // Read as carrying no revision, these are taken without the stale check: "2" leads from 2 to 3,
  // -1 from 3 to 4 and 4.0 from 4 to 5. The refused 9 above took no step.
  EXPECT_EQ(call_with("PUT", "", json{{"_rev", "2"}, {"root", nullptr}}).body, R"({"ok":true,"rev":3})");
  EXPECT_EQ(call_with("PUT", "", json{{"_rev", -1}, {"root", nullptr}}).body, R"({"ok":true,"rev":4})");
  EXPECT_EQ(call_with("PUT", "", json{{"_rev", 4.0}, {"root", nullptr}}).body, R"({"ok":true,"rev":5})");

  // Bodies that are none, no JSON or nested too deep are refused before the layout is looked at,
  // with content-type as the only header; a body over the JSON limit is the server's refusal.
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>("{oops"),
        std::optional<std::string>(std::string(200, '[') + std::string(200, ']'))}) {
    const RawReply refused = call("PUT", "", bad, kShellOrigin);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"Invalid JSON body"})");
    EXPECT_EQ(refused.header("access-control-allow-origin"), std::nullopt);
  }
  // 5 << 20 is 5,242,880 bytes of blanks. Its status is 413 and not the 400 of a bad body, so the
  // size is judged before the content.
  EXPECT_EQ(call("PUT", "", std::optional<std::string>(std::string(5 << 20, ' '))).status, 413);
  // The last accepted replace made it 5, so none of the four refused bodies stepped it.
  EXPECT_EQ(rev(), 5u);

  const struct {
    const char* method;
    const char* sub;
    const char* error;
  } unknown[] = {
      {"GET", "/", "Unknown workspace endpoint: GET /current/"},
      {"GET", "/tab", "Unknown workspace endpoint: GET /current/tab"},
      {"POST", "", "Unknown workspace endpoint: POST /current"},
      {"PATCH", "/splits", "Unknown workspace endpoint: PATCH /current/splits"},
      {"DELETE", "/panels", "Unknown workspace endpoint: DELETE /current/panels"},
      {"TRACE", "", "Unknown workspace endpoint: TRACE /current"},
  };
  // Unlike the 400 answers above, these do carry the origin header, so the shell's page can read
  // the error.
  for (const auto& u : unknown) {
    const RawReply reply = call(u.method, u.sub, std::nullopt, kShellOrigin);
    EXPECT_EQ(reply.status, 404) << u.method << u.sub;
    EXPECT_EQ(reply.json(), (json{{"error", u.error}})) << u.method << u.sub;
    EXPECT_EQ(reply.header("access-control-allow-origin"), "tessaren-app://localhost");
  }
  // Kept out of the table because an answer to HEAD has no body to compare.
  EXPECT_EQ(call("HEAD", "").status, 404);
}

TEST_F(LayoutApi, TabsAreListedAndFoundByTheirWholeName) {
  publish(base_layout());
  const json listing = call("GET", "/tabs").json();
  EXPECT_EQ(listing["_hint"], "Use --name with most commands to target tabs by display name.");
  // Asserted rather than expected, as the next check indexes into the list.
  ASSERT_EQ(listing["tabs"].size(), 3u);
  // The listing runs over all panes: entry 0 is VS Code in the left pane and entry 1 is Docs.
  // tabIndex counts within the pane, so it is 0 for Docs.
  EXPECT_EQ(listing["tabs"][1], (json{{"id", "docs"}, {"isActive", true}, {"name", "Docs"}, {"panelId", "right"},
                                      {"panelState", {{"displayName", "Docs"}}}, {"panelType", "web"},
                                      {"tabId", "docs"}, {"tabIndex", 0}}));

  const RawReply found = call("GET", "/tabs/find?name=DOCS");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.json()["name"], "Docs");
  EXPECT_EQ(found.json()["panelId"], "right");
  // The first `name` counts, so this looks for "doc" and not "Docs". Only a whole name matches,
  // apart from case; names that merely contain the text are offered as closeMatches.
  const RawReply near = call("GET", "/tabs/find?x=1&name=doc&name=Docs");
  EXPECT_EQ(near.status, 404);
  EXPECT_EQ(near.json()["error"], "No tab found with name \"doc\"");
  EXPECT_EQ(near.json()["closeMatches"], json::array({"Docs", "Doctor"}));
  EXPECT_EQ(near.json()["availableTabs"], json::array({"VS Code", "Docs", "Doctor"}));

  publish({{"root", leaf("p", json::array({tab("a", "My Tab"), tab("b", "Twin"), tab("c", "Twin")}))}});
  // "+" and "%20" both stand for a blank, and "xname" must not be taken for "name" although it
  // ends in it.
  for (const char* query : {"?name=My+Tab", "?name=My%20Tab", "?xname=1&name=my%20tab"}) {
    EXPECT_EQ(call("GET", std::string("/tabs/find") + query).json()["tabId"], "a") << query;
  }
  // The parameter's key is case-sensitive, unlike the tab name it carries: "Name=Twin" is passed
  // over.
  EXPECT_EQ(call("GET", "/tabs/find?Name=Twin&name=My+Tab").json()["tabId"], "a");
  // Two tabs share this name, so the call is refused with both of them listed instead of picking
  // one.
  const RawReply twins = call("GET", "/tabs/find?name=twin");
  EXPECT_EQ(twins.status, 409);
  EXPECT_EQ(twins.json()["matches"].size(), 2u);
}

TEST_F(LayoutApi, AddingTabsStampsTheCallerAndWarnsWhenVsCodeIsCovered) {
  publish(base_layout());
  const std::uint64_t start = rev();
  const json site = {{"panelType", "web"}, {"displayName", "Site"},
                     {"initialState", {{"url", "http://127.0.0.1:7380/proxy/5173/app?x=1"}}}};
  // The blanks around the header's value must be trimmed, as the stamp checked below is exactly
  // "agent-1".
  const RawReply added = call_with("POST", "/tabs", site, "X-Velk-Caller-Session:   agent-1  \r\n");
  ASSERT_EQ(added.status, 200) << added.body;
  const json answer = added.json();
  EXPECT_TRUE(is_uuid(answer["tabId"]));
  EXPECT_EQ(answer["name"], "Site");
  EXPECT_EQ(answer["active"], true);
  EXPECT_EQ(answer["alerting"], false);
  EXPECT_FALSE(answer.contains("_hints"));
  // The proxied address /proxy/5173/app?x=1 becomes port 5173 on localhost with the same path and
  // query.
  EXPECT_THAT(answer.value("_hint", ""), HasSubstr("use http://localhost:5173/app?x=1 instead"));
  // The body named no pane, so the log has nothing after "panel ". The line break in the expected
  // text pins that.
  EXPECT_THAT(log(), HasSubstr("[workspace] Added tab 'Site' to panel \n"));
  EXPECT_THAT(log(), HasSubstr("[workspace] webview opened via /proxy/<port>/ — hinting the direct mirrored-networking URL"));
  EXPECT_EQ(rev(), start + 1);
  // It went to the focused pane, not over VS Code, stamped with the calling session.
  const json doc = layout();
  // "right" already held Docs at 0 and Doctor at 1, so the new tab is at 2. The reference leads
  // into `doc`, which is why the layout is kept in a variable.
  const json& placed = (*pane(doc, "right"))["tabs"][2];
  EXPECT_EQ(placed["id"], answer["tabId"]);
  EXPECT_EQ(placed["panelState"]["displayName"], "Site");
  // The hint is advice only: the address is stored as it was sent.
  EXPECT_EQ(placed["panelState"]["url"], "http://127.0.0.1:7380/proxy/5173/app?x=1");
  EXPECT_EQ(placed["panelState"]["openedBySession"], "agent-1");
  EXPECT_TRUE(placed["panelState"]["openedAt"].is_number_unsigned());
  EXPECT_EQ((*pane(doc, "right"))["activeTabIndex"], 2);

  // initialState's own displayName wins over the body's; a session header that is no session
  // stamps nothing.
  for (const std::string& header : {std::string(81, 'a'), std::string("agent one")}) {
    // Both headers fail to count as a session, one with its 81 characters and the other with a
    // blank inside. The tab is added all the same, just without the stamp.
    const json named = {{"panelType", "web"}, {"displayName", "Body"}, {"initialState", {{"displayName", "Init"}}}};
    const RawReply reply = call_with("POST", "/tabs", named, "X-Velk-Caller-Session: " + header + "\r\n");
    EXPECT_EQ(reply.json()["name"], "Init");
    EXPECT_FALSE(pane_of("right")["tabs"].back()["panelState"].contains("openedBySession")) << header;
  }

  // Over the VS Code tab, by naming its pane: the warning with the moves that undo it.
  const RawReply over = call_with("POST", "/tabs", json{{"panelId", "vs"}, {"tab", tab("t-over", "Over")}});
  ASSERT_EQ(over.status, 200);
  const json warning = over.json()["_hints"]["vscode"];
  EXPECT_THAT(warning["warning"].get<std::string>(), HasSubstr("STOP AND CHECK: this tab now covers the VS Code pane."));
  // Two ways back are offered: move the new tab out to another pane, or bring the old tab forward
  // again by its id, "code".
  EXPECT_EQ(warning["undo"], (json{{"route", "POST /workspace/tabs/move (desktop) or POST .../current/moves"},
                                   {"body", {{"tabId", "t-over"}, {"sourcePanelId", "vs"}, {"targetPanelId", "<another pane>"}}},
                                   {"or", {{"route", "POST /workspace/tabs/activate"}, {"body", {{"tabId", "code"}}}}}}));

  // A `tab` that is present but null counts as missing.
  expect_refused("POST", "/tabs", R"({"tab": null})", 400, "Missing 'tab' or 'panelType' in body");
  expect_refused("POST", "/tabs", std::nullopt, 400, "Invalid JSON body");
  // An empty object is a layout without panes. It can still be read for its revision, so
  // expect_refused compares real numbers here.
  publish(json::object());
  expect_refused("POST", "/tabs", R"({"panelId": "p9", "panelType": "web"})", 404, "Panel p9 not found");
}

TEST_F(LayoutApi, ActivatingAndFocusingTabs) {
  publish(base_layout());
  ASSERT_EQ(call_with("POST", "/tabs", json{{"panelId", "vs"}, {"tab", tab("t2", "Two")}}).status, 200);
  // "vs" now holds code at 0 and t2 at 1. Going back to 0 uncovers VS Code, so this answer is
  // bare, while going to 1 covers it again and brings the warning.
  EXPECT_EQ(call_with("PATCH", "/tabs", json{{"panelId", "vs"}, {"tabIndex", 0}}).body, R"({"ok":true})");
  const json covered = call_with("PATCH", "/tabs", json{{"panelId", "vs"}, {"tabIndex", 1}}).json();
  EXPECT_EQ(covered["_hints"]["vscode"]["undo"],
            (json{{"route", "POST /workspace/tabs/activate (desktop) or PATCH .../current/tabs"},
                  {"body", {{"panelId", "vs"}, {"tabIndex", 0}}}}));
  EXPECT_THAT(log(), HasSubstr("[workspace] Activated tab 1 in panel vs"));
  // A negative or fractional index reads as 0; the tab count is out of range.
  EXPECT_EQ(call_with("PATCH", "/tabs", json{{"panelId", "vs"}, {"tabIndex", -1}}).body, R"({"ok":true})");
  // Shows that -1 was read as 0: VS Code is in front again, after index 1 had been active.
  EXPECT_EQ(pane_of("vs")["activeTabIndex"], 0);
  expect_refused("PATCH", "/tabs", R"({"panelId": "vs", "tabIndex": 2})", 404, "Panel not found or invalid tab index");

  // A missing body is no JSON error on this route. It counts as a call that names nothing, hence
  // 404 and not 400.
  expect_refused("POST", "/active-tab", std::nullopt, 404, "Must provide name or panelId");
  expect_refused("POST", "/active-tab", R"({"panelId": "gone"})", 404, "Panel 'gone' not found");
  expect_refused("POST", "/active-tab", R"({"panelId": "right", "tabId": "nope"})", 404,
                 "Tab 'nope' not found in panel 'right'");
  expect_refused("POST", "/active-tab", R"({"name": "doc"})", 404, "No tab found with name \"doc\"");
  // With a pane alone only the focus moves. No tab is chosen, so the answer has no tab members and
  // the log shows index=None.
  EXPECT_EQ(call_with("POST", "/active-tab", json{{"panelId", "vs"}}).json(),
            (json{{"ok", true}, {"panelId", "vs"}, {"focusedPanelId", "vs"}}));
  EXPECT_EQ(layout()["focusedPanelId"], "vs");
  EXPECT_THAT(log(), HasSubstr("[workspace] active-tab: panel=vs index=None tab= ()"));
  // A name is enough to find both pane and tab, whatever its case, and the focus follows to the
  // pane that holds it.
  EXPECT_EQ(call_with("POST", "/active-tab", json{{"name", "doctor"}}).json(),
            (json{{"ok", true}, {"panelId", "right"}, {"focusedPanelId", "right"}, {"tabIndex", 1},
                  {"tabId", "doctor"}, {"name", "Doctor"}}));
  EXPECT_THAT(log(), HasSubstr("[workspace] active-tab: panel=right index=Some(1) tab=doctor (Doctor)"));
  EXPECT_EQ(call_with("POST", "/active-tab", json{{"panelId", "right"}, {"tabId", "docs"}}).json()["tabIndex"], 0);
  EXPECT_EQ(pane_of("right")["activeTabIndex"], 0);
}

TEST_F(LayoutApi, MovingSplittingResizingAndSwapping) {
  publish(base_layout());
  // Empties "vs" without removing it: the steps below still split and swap that pane. The undo is
  // the same move with source and target exchanged.
  const json moved = call_with("POST", "/moves", json{{"sourcePanelId", "vs"}, {"targetPanelId", "right"}, {"tabId", "code"}}).json();
  EXPECT_THAT(moved["_hints"]["vscode"]["warning"].get<std::string>(), HasSubstr("this call moved the VS Code pane"));
  EXPECT_EQ(moved["_hints"]["vscode"]["undo"]["body"],
            (json{{"tabId", "code"}, {"sourcePanelId", "right"}, {"targetPanelId", "vs"}}));
  EXPECT_THAT(log(), HasSubstr("[workspace] Moved tab code from vs to right"));
  // Into the pane that now holds VS Code, by the short member names: it covers it.
  const json covering = call_with("POST", "/moves", json{{"sourcePanel", "right"}, {"targetPanel", "right"}, {"tabId", "docs"}}).json();
  EXPECT_THAT(covering["_hints"]["vscode"]["warning"].get<std::string>(), HasSubstr("this tab now covers"));
  expect_refused("POST", "/moves", R"({"sourcePanelId": "right", "targetPanelId": "gone", "tabId": "docs"})", 404,
                 "Source/target panel or tab not found");

  // Three values are adjusted or ignored: the ratio 0.95 is held at 0.9, "Before" with a capital
  // is not recognised and falls back to after, and the display name is given twice to show which
  // one wins.
  const json split = call_with("POST", "/splits", json{{"panelId", "right"}, {"direction", "vertical"}, {"position", "Before"},
                                                 {"ratio", 0.95}, {"panelType", "web"}, {"displayName", "Body"},
                                                 {"initialState", {{"displayName", "Init"}, {"x", 1}}}}).json();
  ASSERT_TRUE(is_uuid(split["panelId"])) << split;
  ASSERT_TRUE(is_uuid(split["tabId"])) << split;
  json doc = layout();
  EXPECT_EQ(doc["focusedPanelId"], split["panelId"]);
  // Splitting "right" puts a new split in its place, so root.second is now that split, with the
  // old pane and the new one as its sides.
  const json& made = doc["root"]["second"];
  EXPECT_EQ(made["type"], "split");
  EXPECT_EQ(made["ratio"], 0.9);
  EXPECT_EQ(made["direction"], "vertical");
  EXPECT_EQ(made["first"]["id"], "right");  // "Before" is not "before"
  // The body's displayName wins over the one in initialState, the reverse of POST /tabs, where
  // "Init" won. The other members of initialState are kept.
  EXPECT_EQ(made["second"]["tabs"][0]["panelState"], (json{{"displayName", "Body"}, {"x", 1}}));
  EXPECT_THAT(log(), HasSubstr("[workspace] Split panel right after (vertical, ratio 0.90, seeded tab: true)"));
  // No panelType, so the new pane gets no tab and the answer has no tabId.
  const json empty_pane = call_with("POST", "/splits", json{{"panelId", "vs"}, {"position", "before"}}).json();
  EXPECT_FALSE(empty_pane.contains("tabId"));
  // root.first is now the split made around "vs", and "before" puts the new pane on its first
  // side.
  EXPECT_EQ(layout()["root"]["first"]["first"]["id"], empty_pane["panelId"]);
  expect_refused("POST", "/splits", R"({"panelId": "gone"})", 404, "Panel not found");

  // Taken from the copy read before "vs" was split. That split was on the other side of the tree
  // and leaves this id valid.
  const std::string split_id = made["id"];
  EXPECT_EQ(call_with("PATCH", "/splits/" + split_id, json{{"ratio", 0.95}}).body, R"({"ok":true})");
  // Resizing stores 0.95 as it is, while creating the split held the same value at 0.9.
  EXPECT_EQ(layout()["root"]["second"]["ratio"], 0.95);
  EXPECT_THAT(log(), HasSubstr("[workspace] Resized split " + split_id + " to 0.95"));
  // "right" is the id of a pane and not of a split. An empty id likewise finds nothing, instead of
  // counting as an unknown route.
  expect_refused("PATCH", "/splits/right", "{}", 404, "Split not found");
  expect_refused("PATCH", "/splits/", "{}", 404, "Split not found");

  EXPECT_EQ(call_with("POST", "/swaps", json{{"panelA", "vs"}, {"panelB", "right"}}).body, R"({"ok":true})");
  // The swap exchanges what the panes hold, not their ids: "vs" now has the tabs of "right".
  // Doctor comes first there because the earlier move within the pane took Docs away from the
  // front.
  EXPECT_EQ(pane_of("vs")["tabs"][0]["id"], "doctor");
  EXPECT_THAT(log(), HasSubstr("[workspace] Swapped panes vs and right"));
  expect_refused("POST", "/swaps", R"({"panelA": "vs", "panelB": "gone"})", 404, "One or both panels not found");
}

TEST_F(LayoutApi, ClosingTabsAndPanes) {
  publish(base_layout());
  // By tabName alone; the pane it empties collapses while other panes remain.
  ASSERT_EQ(call_with("POST", "/tabs", json{{"panelId", "right"}, {"tab", tab("solo", "Solo")}}).status, 200);
  // Makes a pane that holds a single tab, so that closing this tab empties it.
  const json split = call_with("POST", "/splits", json{{"panelId", "right"}, {"panelType", "web"}, {"displayName", "Lone"}}).json();
  const json closed = call_with("DELETE", "/tabs", json{{"tabName", "Lone"}}).json();
  EXPECT_EQ(closed, (json{{"ok", true}, {"collapsedPanel", true}}));
  // The pane itself has gone from the tree, not only its tab.
  EXPECT_TRUE(pane_of(split["panelId"].get<std::string>()).is_null());
  EXPECT_THAT(log(), HasSubstr("[workspace] Removed tab " + split["tabId"].get<std::string>() + " from panel " +
                               split["panelId"].get<std::string>() + " (pane emptied, collapsed)"));
  // "name" present but no text: no fallback to tabName.
  expect_refused("DELETE", "/tabs", R"({"name": 5, "tabName": "Docs"})", 404, "Tab or panel not found");
  expect_refused("DELETE", "/tabs", R"({"panelId": "right", "tabId": "nope"})", 404, "Tab or panel not found");

  // The VS Code tab by index in its pane: the warning names the pane to put it back in.
  const json removed = call_with("DELETE", "/tabs", json{{"panelId", "vs"}, {"tabIndex", 0}}).json();
  // "right" is still there, so the emptied "vs" collapses. That is why the undo can only say "<any
  // pane>": the old one no longer exists to be named.
  EXPECT_EQ(removed["collapsedPanel"], true);
  EXPECT_EQ(removed["_hints"]["vscode"]["undo"],
            (json{{"route", "POST /workspace/tabs (desktop) or POST .../current/tabs"},
                  {"body", {{"panelId", "<any pane>"}, {"panelType", kVscode}, {"displayName", "VS Code"}}}}));

  // One pane left: its last tab goes, the pane stays; mode "all" and DELETE /panels/ refuse it.
  publish({{"root", leaf("only", json::array({tab("code", "VS Code", kVscode)}))}});
  const json kept = call_with("DELETE", "/tabs", json{{"panelId", "only"}, {"tabId", "code"}}).json();
  EXPECT_EQ(kept["collapsedPanel"], false);
  // The pane survived this time, so the undo can name it, where the earlier one had a placeholder.
  EXPECT_EQ(kept["_hints"]["vscode"]["undo"]["body"]["panelId"], "only");
  EXPECT_EQ(layout()["root"], leaf("only", json::array()));
  expect_refused("DELETE", "/tabs", R"({"panelId": "only", "mode": "all"})", 404, "Panel not found (or it is the last pane)");
  expect_refused("DELETE", "/panels/only", std::nullopt, 404, "Panel not found");

  publish(base_layout());
  // Mode "all" closes the pane with whatever it holds and needs no tab to be named.
  const json whole = call_with("DELETE", "/tabs", json{{"panelId", "vs"}, {"mode", "all"}}).json();
  EXPECT_EQ(whole["closedPanel"], "vs");
  EXPECT_THAT(whole["_hints"]["vscode"]["warning"].get<std::string>(), HasSubstr("this call closed the VS Code pane"));
  // VS Code's pane was the first side of the split, so putting it back means splitting the
  // remaining pane with the new one before it.
  EXPECT_EQ(whole["_hints"]["vscode"]["undo"]["body"]["position"], "before");
  EXPECT_THAT(log(), HasSubstr("[workspace] Closed panel vs (DELETE /tabs mode=all)"));

  publish(base_layout());
  const json pane_closed = call("DELETE", "/panels/vs").json();
  EXPECT_EQ(pane_closed["ok"], true);
  EXPECT_EQ(pane_closed["_hints"]["vscode"]["undo"]["route"], "POST /workspace/split (desktop) or POST .../current/splits");
  // With one side closed the split has no purpose, and the remaining pane takes its place as the
  // root.
  EXPECT_EQ(layout()["root"]["id"], "right");
  // The line break tells this line from the one above, which starts with the same words but goes
  // on with the mode.
  EXPECT_THAT(log(), HasSubstr("[workspace] Closed panel vs\n"));
  expect_refused("DELETE", "/panels/", std::nullopt, 404, "Panel not found");
}

TEST_F(LayoutApi, WindowModeAndReset) {
  publish(base_layout());
  const std::uint64_t start = rev();
  EXPECT_EQ(call_with("PUT", "/window-mode", json{{"window_mode", "native"}}).body, R"({"ok":true})");
  EXPECT_EQ(call("GET", "/window-mode").body, R"({"window_mode":"native"})");
  EXPECT_EQ(call("GET", "/probe").json()["window_mode"], "native");
  // A body without window_mode is no error: it puts the mode back to "webview".
  EXPECT_EQ(call_with("PUT", "/window-mode", json::object()).body, R"({"ok":true})");
  EXPECT_EQ(call("GET", "/window-mode").body, R"({"window_mode":"webview"})");
  EXPECT_THAT(log(), HasSubstr("[workspace] Window mode set to native"));
  // The window mode is not part of the layout's revision, so two changes of it leave the number
  // alone.
  EXPECT_EQ(rev(), start);
  expect_refused("PUT", "/window-mode", std::nullopt, 400, "Invalid JSON body");

  // The body is not looked at: text that isn't JSON is accepted, and so is no body in the next
  // call.
  EXPECT_EQ(call("POST", "/reset", std::optional<std::string>("not json")).json(), (json{{"ok", true}, {"rev", start + 1}}));
  // Resetting a layout that is already empty still takes a step.
  EXPECT_EQ(call("POST", "/reset").json(), (json{{"ok", true}, {"rev", start + 2}}));
  EXPECT_EQ(call("GET", "").body, "null");
  EXPECT_THAT(log(), HasSubstr("[workspace] layout reset to default for user/workspace"));

  // The revision goes on counting across resets instead of starting again at 1, so a page that
  // still holds an old number can't match by chance.
  EXPECT_EQ(call_with("PUT", "", base_layout()).json()["rev"], start + 3);
}

TEST_F(LayoutApi, OfTwoReplacesBasedOnOneRevisionOnlyOneIsTaken) {
  publish(base_layout());
  // Repeated because a race may not show itself in a single round.
  for (int round = 0; round < 5; ++round) {
    const std::uint64_t based_on = rev();
    constexpr int kClients = 12;
    // Holds every client until all 12 have built their bodies, so that the requests themselves
    // overlap.
    std::barrier start(kClients);
    std::vector<std::future<RawReply>> replies;
    for (int i = 0; i < kClients; ++i) {
      // launch::async is needed: deferred calls would run one by one inside get(), and the first
      // would wait at the barrier for ever. `i` is copied because the loop goes on changing it,
      // while the rest may be referenced since every future is read within the round.
      replies.push_back(std::async(std::launch::async, [&, i]() -> RawReply {
        const std::string body = json{{"_rev", based_on}, {"root", leaf("p" + std::to_string(i), json::array())}}.dump();
        start.arrive_and_wait();
        return call("PUT", "", std::optional<std::string>(body));
      }));
    }
    int taken = 0;
    std::string winner;
    for (auto& reply : replies) {
      const RawReply r = reply.get();
      if (r.status == 200) {
        ++taken;
        EXPECT_EQ(r.json()["rev"], based_on + 1);
        continue;
      }
      EXPECT_EQ(r.status, 409) << r.body;
      // A loser learns the revision the winner made and gets back its own base, so it can read the
      // layout again and redo its change.
      EXPECT_EQ(r.json()["rev"], based_on + 1) << r.body;
      EXPECT_EQ(r.json()["based_on"], based_on) << r.body;
    }
    EXPECT_EQ(taken, 1) << "round " << round;
    // Together with the count of winners this shows that no refused request stepped the revision
    // either.
    EXPECT_EQ(rev(), based_on + 1);
  }
}

// The records of a stream up to and including the first whose text holds `part`, heartbeats left out.
std::vector<std::string> records_until(StreamReader& stream, const std::string& part) {
  std::vector<std::string> out;
  for (;;) {
    const std::string record = stream.next("\n\n");
    // An empty result ends the loop with what was gathered so far, so the caller's comparison
    // fails instead of the loop running on.
    if (record.empty()) return out;
    // Heartbeats follow the clock and may fall between any two records, so they would make the
    // comparison uncertain.
    if (record == "data: {\"type\":\"heartbeat\"}\n\n") continue;
    out.push_back(record);
    if (record.find(part) != std::string::npos) return out;
  }
}

class LayoutStream : public LayoutApi {
 protected:
  // A short period keeps the test quick, as it waits for heartbeats to come and for a closed page
  // to be noticed by one.
  LayoutStream() : LayoutApi(td::proxy::RouterOptions{.layout_events = {.heartbeat = 300ms}}) {}
};

TEST_F(LayoutStream, SendsItsExactBytesHeartbeatsAndEveryAnnouncedChange) {
  publish(base_layout());  // before the stream: never delivered to it
  StreamReader stream(proxy_.port(), kApi + "/events", kShellOrigin);
  EXPECT_EQ(stream.next("\r\n\r\n"),
            "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\nconnection: keep-alive\r\n"
            "access-control-allow-origin: tessaren-app://localhost\r\n"
            "access-control-allow-methods: GET, POST, PUT, DELETE, PATCH, OPTIONS\r\n"
            "access-control-allow-headers: content-type, authorization, x-api-key\r\n\r\n");
  EXPECT_EQ(stream.next("\n\n"), "data: {\"connectionId\":\"td-local\",\"type\":\"connected\"}\n\n");
  // This first heartbeat comes right behind the connected record, so it says nothing about the
  // period. The clock starts after it, and only the second one is timed.
  EXPECT_EQ(stream.next("\n\n"), "data: {\"type\":\"heartbeat\"}\n\n");
  const auto after_first = std::chrono::steady_clock::now();
  EXPECT_EQ(stream.next("\n\n"), "data: {\"type\":\"heartbeat\"}\n\n");
  EXPECT_GE(std::chrono::steady_clock::now() - after_first, 250ms);  // the period from the timing, not sooner
  EXPECT_THAT(log(), HasSubstr("[workspace] SSE client connected"));
  EXPECT_EQ(call("GET", "/probe").body, R"({"browser_connected":true,"sse_connections":1,"window_mode":"webview"})");

  const std::uint64_t now = rev();
  ASSERT_EQ(call_with("POST", "/tabs", json{{"panelType", "web"}}).status, 200);
  ASSERT_EQ(call_with("PUT", "", json{{"_client", "page-7"}, {"root", nullptr}}).status, 200);
  ASSERT_EQ(call_with("PUT", "/window-mode", json{{"window_mode", "native"}}).status, 200);
  // The added tab gives now + 1 and the replace now + 2, the latter with the sender's `_client` as
  // its source. The window mode has no revision, so its record carries none.
  EXPECT_THAT(records_until(stream, "window_mode_changed"),
              ::testing::ElementsAre(fmt::format("data: {{\"rev\":{},\"type\":\"workspace_updated\"}}\n\n", now + 1),
                                     fmt::format("data: {{\"rev\":{},\"source\":\"page-7\",\"type\":\"workspace_updated\"}}\n\n", now + 2),
                                     "data: {\"type\":\"window_mode_changed\",\"window_mode\":\"native\"}\n\n"));

  // A second page; the first goes away and is let go at its next send.
  StreamReader second(proxy_.port(), kApi + "/events");
  // Waiting for this record ensures that the second page is registered before the probe counts it.
  ASSERT_THAT(second.next("\"connected\"}\n\n"), HasSubstr("connected"));
  EXPECT_EQ(call("GET", "/probe").json()["sse_connections"], 2);
  stream.close();
  // The server learns of a closed page only when a send fails. Nothing changes the layout here, so
  // that send is a heartbeat.
  ASSERT_TRUE(td::test::wait_for_log("[workspace] SSE client disconnected (heartbeat)"));
  EXPECT_EQ(call("GET", "/probe").json()["sse_connections"], 1);
  // The other at its next record or heartbeat, whichever comes first.
  second.close();
  // Announces a change, which gives the server something to send to the page that has just closed.
  ASSERT_EQ(call("POST", "/reset").status, 200);
  // Up to 400 rounds of 50 ms, so about 20 seconds at least before it gives up. The check after
  // the loop decides the result.
  for (int i = 0; i < 400 && call("GET", "/probe").json()["sse_connections"] != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(call("GET", "/probe").json()["sse_connections"], 0);
  // Searched without the reason in brackets, so both disconnections count, whichever kind of send
  // noticed them.
  EXPECT_EQ(td::test::count_of(log(), "[workspace] SSE client disconnected"), 2u);
}

TEST(LayoutStreamLag, AConnectionHeldUpLosesTheOldestRecordsAndSaysHowMany) {
  // One thread: holding it holds the connection's task.
  ProxyUnderTest proxy(td::proxy::RouterOptions{.layout_events = {.heartbeat = 1h}}, 1);
  StreamReader stream(proxy.port(), kApi + "/events");
  // Reads past the first heartbeat, which comes at once although the period is an hour. No other
  // can then fall among the records counted below.
  ASSERT_THAT(stream.next("heartbeat\"}\n\n"), HasSubstr("connected"));

  std::promise<void> held;
  std::promise<void> release;
  auto released = release.get_future();
  // The handler blocks the proxy's only thread until `release` is set, so the stream's task can't
  // take records meanwhile. It uses the promises by reference, so they have to outlive it.
  boost::asio::post(proxy.threads().context(), [&] {
    held.set_value();
    released.wait();
  });
  // Broadcasting may start only once the thread is really held. Otherwise the connection could
  // take the first records, and the number lost would vary.
  held.get_future().wait();
  // Called from the test's own thread, so the records pile up while the proxy's thread is held.
  for (int n = 0; n < 300; ++n) td::layout::broadcast_event({{"n", n}, {"type", "test"}});
  release.set_value();

  const auto records = records_until(stream, "\"n\":299,");
  // 300 records were sent and 256 are kept, so the oldest 44 are lost, n = 0 to 43, and the first
  // one delivered is n = 44.
  ASSERT_EQ(records.size(), 256u);
  EXPECT_EQ(records.front(), "data: {\"n\":44,\"type\":\"test\"}\n\n");
  EXPECT_TRUE(td::test::wait_for_log("[workspace] SSE client lagged, missed 44 events"));
  // The loss is reported once with its total, not once for each missing record.
  EXPECT_EQ(td::test::count_of(td::test::log_text(), "SSE client lagged"), 1u);
}

// The configuration folder of the test process (test_dir()'s APPDATA).
fs::path config_dir() { return td::test::test_dir() / "appdata" / "tessaren-desktop"; }

TEST(LayoutRestore, ASignedInUsersLayoutComesBackWhenTheProxyStarts) {
  fs::create_directories(config_dir() / "layouts");
  // The id in this file picks the layout's file name: "u-1" leads to user-u-1.json. Both files
  // must be there before the proxy is built, as this layout is restored at its start.
  td::test::spit(config_dir() / "tessaren-user-cache.json", R"({"id": "u-1"})");
  td::test::spit(config_dir() / "layouts" / "user-u-1.json",
                 R"({"root": {"type": "split", "children": [{"type": "leaf", "id": "a"}, {"type": "leaf", "id": "b"}]}})");
  ProxyUnderTest proxy;
  // Logged before the listener took its first request.
  EXPECT_THAT(td::test::log_text(),
              HasSubstr("[workspace] restored saved layout for / from " + (config_dir() / "layouts" / "user-u-1.json").string()));
  const RawReply reply = raw_call(proxy.port(), "GET", kApi);
  // The saved tree lists its sides in a `children` array and comes back with `first` and `second`
  // instead. Restoring takes no step, so the revision is still 1.
  EXPECT_EQ(reply.json(), (json{{"_rev", 1},
                                {"root", {{"type", "split"}, {"first", {{"type", "leaf"}, {"id", "a"}}},
                                          {"second", {{"type", "leaf"}, {"id", "b"}}}}}}));
}

TEST(LayoutRestore, TheWorkspacesLayoutComesBackOnTheFirstReadAndChangesAreSavedAfterThem) {
  fs::create_directories(config_dir() / "layouts");
  // Named after the owner and the repository, joined by two underscores.
  const fs::path file = config_dir() / "layouts" / "user__workspace.json";
  td::test::spit(file, json{{"root", leaf("p", json::array())}}.dump());
  ProxyUnderTest proxy;
  // There is no signed-in user here, and the owner and repository aren't set before the first
  // layout request, so nothing may be restored at the start.
  EXPECT_THAT(td::test::log_text(), Not(HasSubstr("restored saved layout")));
  EXPECT_EQ(raw_call(proxy.port(), "GET", kApi).json(), (json{{"_rev", 1}, {"root", leaf("p", json::array())}}));
  EXPECT_THAT(td::test::log_text(),
              HasSubstr("[workspace] restored saved layout for user/workspace from " + file.string()));

  ASSERT_EQ(raw_call(proxy.port(), "POST", kApi + "/tabs", json{{"panelType", "web"}, {"displayName", "New"}}.dump()).status,
            200);
  // Saved shortly after the change: waited for by its own sign, as tasks of other tests may still
  // run in this process.
  json saved;
  const auto until = std::chrono::steady_clock::now() + 10s;
  do {
    // Parsed without exceptions: a file caught while it is being written gives a discarded value,
    // which is no object, and the loop tries again.
    saved = json::parse(td::test::read_file(file), nullptr, false);
    // The file was there from the beginning with no tabs, so only the one added tab shows that the
    // change has been saved.
    if (saved.is_object() && saved.contains("root") && saved["root"].value("tabs", json::array()).size() == 1) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  ASSERT_TRUE(saved.is_object()) << td::test::read_file(file);
  // Pins the exact form of the file: JSON indented by two blanks, with nothing after it.
  EXPECT_EQ(td::test::read_file(file), saved.dump(2));
  // The revision belongs to the running process and is left out of the file.
  EXPECT_FALSE(saved.contains("_rev"));
  EXPECT_EQ(saved["root"]["tabs"][0]["panelState"]["displayName"], "New");
}

}  // namespace
