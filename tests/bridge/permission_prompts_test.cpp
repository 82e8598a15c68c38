// The mirrored approval prompts: the control API's three permission routes over real loopback
// HTTP with a recording shell, their closers on short seconds, and the relay of decisions to the
// stand-in bridge app (in the test process's own network namespace, so the bridge's fixed ports
// are the tests' own).

#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/permission_mirror.h"
#include "base/setup_flags.h"
#include "core/bridge/bridge.h"
#include "cloud/cloud.h"
#include "cloud/permissions.h"
#include "control/dispatch_harness.h"
#include "bridge_home.h"
#include "private_network.h"
#include "shell/recording_app_shell.h"
#include "shell/temp_dir.h"
#include "standin_bridge.h"
#include "support/requirement.h"
#include "support/test_sign_in.h"
#include "support/test_telemetry.h"

namespace td::cloud {
namespace {

using bridge::testing::eventually;
using bridge::testing::StandInBridge;
using nlohmann::json;
using Call = shell::RecordingAppShell::Call;

// A text id is taken as it is, even an empty one. A body that has no text id, be it null, an array
// or one with a number, gets a made-up id of "perm-" and digits.
TEST(PermissionReaders, RequestIdAndRelayedDecision) {
  EXPECT_EQ(permission_request_id({{"id", "abc"}}, base::system_clock()), "abc");
  EXPECT_EQ(permission_request_id({{"id", ""}}, base::system_clock()), "");
  for (const json& body : {json(nullptr), json::object(), json({{"id", 17}}), json::array()}) {
    EXPECT_TRUE(std::regex_match(permission_request_id(body, base::system_clock()), std::regex("perm-[0-9]+"))) << body.dump();
  }

  struct Case {
    std::string id, decision, relayed;
    // Empty means that the relay sends no id at all, which is not the same as sending an empty
    // text.
    std::optional<std::string> sent;
  };
  // With a local id, the bypass and timed allow decisions drop the id and so apply beyond the one
  // request; an id starting with "remote:" keeps it even for allow_24h. Deny and allow_once name
  // their request. "bypass" is rewritten to its long form, but the match is case-sensitive, so
  // "Bypass" passes through unchanged.
  const std::vector<Case> cases = {
      {"abc", "bypass", "bypass_while_running", std::nullopt},
      {"abc", "bypass_while_running", "bypass_while_running", std::nullopt},
      {"abc", "allow_1h", "allow_1h", std::nullopt},
      {"remote:7", "allow_24h", "allow_24h", "remote:7"},
      {"abc", "deny", "deny", "abc"},
      {"abc", "allow_once", "allow_once", "abc"},
      {"abc", "Bypass", "Bypass", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision + " " + c.id);
    const RelayedDecision relay = relayed_decision(c.id, c.decision);
    EXPECT_EQ(relay.decision, c.relayed);
    EXPECT_EQ(relay.sent_id, c.sent);
  }
}

// The mirror evicts by age of storing, and eviction has to reach the closers through the shared
// flag that was stored with the entry.
TEST(PermissionMirror, TheOldestPastTheCapGoesAndItsClosersStop) {
  // The mirror is shared by the whole test process, so entries left by other tests would upset the
  // count towards the cap.
  base::permission_mirror_take_all();
  std::vector<base::CloserStop> stops;
  for (std::size_t i = 0; i < base::kPermissionMirrorCap; ++i) {
    stops.push_back(std::make_shared<std::atomic<bool>>(false));
    // The mirror is filled exactly to the cap. An insert returns the evicted entry, and up to here
    // there is none.
    EXPECT_FALSE(base::permission_mirror_insert("cap-" + std::to_string(i), {{"id", i}}, stops.back()));
  }
  // A replaced entry counts as stored anew, and keeps its closers.
  auto again = std::make_shared<std::atomic<bool>>(false);
  // The key exists already, so nothing is evicted although the mirror is full. The entry moves to
  // the newest place, which leaves cap-1 as the oldest.
  EXPECT_FALSE(base::permission_mirror_insert("cap-0", {{"id", "again"}}, again));
  const auto evicted = base::permission_mirror_insert("cap-new", json::object(), nullptr);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->key, "cap-1");
  EXPECT_EQ(evicted->request, json({{"id", 1}}));
  // The evicted entry's flag is raised, so its closers stop. For cap-0 neither the first flag nor
  // the one passed with the replacement is raised.
  EXPECT_TRUE(stops[1]->load());
  EXPECT_FALSE(stops[0]->load());
  EXPECT_FALSE(again->load());
  EXPECT_EQ(base::permission_mirror_size(), base::kPermissionMirrorCap);
  EXPECT_FALSE(base::permission_mirror_contains("cap-1"));
  base::permission_mirror_take_all();
}

// Requests come in over HTTP, the mirror holds them, and the recording shell shows which events
// the page would get. A test that shortens or stretches the seconds has to do so before it posts,
// because a watcher copies the options when it starts.
class PermissionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bridge::testing::private_network()) TD_REQUIREMENT_MISSING() << "needs root for a network namespace of its own";
    bridge::testing::use_home(home_.path());
    base::set_setup_flag("suppress_td_approval_prompts", false);
    // Entries of an earlier test would otherwise count here, for instance in the dismissal that
    // names no id.
    base::permission_mirror_take_all();
    install_permission_routes(closers_);
  }
  void TearDown() override { base::set_setup_flag("suppress_td_approval_prompts", false); }

  // The closers as the routes start them from now on; the watchers copy the options.
  void use_timing(PermissionClosers::Options options) { closers_.options = options; }

  json post(const std::string& path, const std::string& body = "") {
    const test::Reply reply = harness_.post(path, body);
    // Refused, suppressed and failed requests answer 200 as well, so the tests have to read the
    // outcome from the body.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    for (const Call& call : shell_->calls_of("emit")) {
      if (call.event == name) out.push_back(call.payload);
    }
    return out;
  }
  // The dismiss events naming this id.
  std::vector<json> dismissals(const std::string& id) const {
    std::vector<json> out;
    for (const json& payload : events("permission-dismiss")) {
      // A payload without an id reads as the empty text, so asking for "" finds those events too.
      if (payload.value("id", "") == id) out.push_back(payload);
    }
    return out;
  }

  testing_support::TempDir home_;
  std::shared_ptr<shell::RecordingAppShell> shell_ = std::make_shared<shell::RecordingAppShell>();
  // The harness is built from shell_, so shell_ has to be declared before it.
  test::DispatchHarness harness_{shell_};
  PermissionClosers closers_{.clock = base::system_clock()};
};

const json kShownHints = {
    {"note",
     "VB >= 1.9.191 owns approvals; TD only renders. This endpoint records + displays the mirrored request and returns "
     "at once: it never blocks on the user and never returns a decision. Clicks relay to VB's POST /permission/resolve; "
     "VB reports the outcome to every surface via POST /permission/dismiss here."},
    {"related", {"/permission/dismiss", "/permission/resolve"}}};

TEST_F(PermissionRoutes, RequestWithoutBodyIsShownThenDismissedOnce) {
  // Seconds of an hour: the watcher this request gets must not close it while the test looks.
  use_timing({.second = std::chrono::hours(1)});
  // The answer comes at once and carries no decision: the route just records the request and shows
  // it.
  EXPECT_EQ(post("/permission/request"), json({{"_hints", kShownHints}, {"displayed", true}, {"ok", true}, {"role", "mirror"}}));

  const auto shown = events("permission-request");
  ASSERT_EQ(shown.size(), 1u);
  const json& request = shown[0];
  const std::string id = request.value("id", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("perm-[0-9]+"))) << request.dump();
  // With no body each text member is filled with an empty text, except the title, which has a
  // default. The made-up id serves as the key too.
  EXPECT_EQ(request, json({{"id", id}, {"key", id}, {"title", "Command needs approval"}, {"command", ""},
                           {"cwd", ""}, {"risk", ""}, {"verb", ""}, {"server", ""}, {"reason", ""},
                           {"callerThread", ""}, {"callerContainer", ""}, {"verifiedContainer", ""},
                           {"delegatedBy", ""}}));
  EXPECT_TRUE(base::permission_mirror_contains(id));

  // The dismissal names no id, yet it closes the one request in the mirror. The second one finds
  // nothing and answers dismissed false, still with status 200.
  const json dismissed = post("/permission/dismiss", "{}");
  EXPECT_EQ(dismissed["dismissed"], true);
  EXPECT_EQ(dismissed["ok"], true);
  EXPECT_EQ(post("/permission/dismiss", "{}")["dismissed"], false);
  EXPECT_EQ(base::permission_mirror_size(), 0u);
  const auto closed = dismissals("");
  // Both dismissals reach the page. The second event has no key, because no stored entry was found
  // to take it from.
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0], json({{"decidedOn", ""}, {"decision", ""}, {"id", ""}, {"key", id}, {"via", "vb"}}));
  EXPECT_EQ(closed[1], json({{"decidedOn", ""}, {"decision", ""}, {"id", ""}, {"via", "vb"}}));
}

// The caller's details come from the body's caller block and from the headers, and unknown members
// of the body are to survive the mirroring.
TEST_F(PermissionRoutes, MembersCallerHeadersAndReasonCut) {
  use_timing({.second = std::chrono::hours(1)});
  std::string reason;
  // Indices 0 to 300 give 301 characters: 151 times "a" and 150 times the two-byte "é", 451 bytes
  // in all. That is one character more than the reason may have.
  for (int i = 0; i < 301; ++i) reason += i % 2 ? "é" : "a";
  const json body = {{"id", "m-1"},
                     {"type", "browser-open"},
                     {"held", true},
                     {"extra", {{"kept", 1}}},
                     {"command", 5},
                     {"reason", reason},
                     {"caller", {{"aiThread", ""}, {"containerName", "box"}, {"verifiedContainer", "vbox"}}}};
  // The request is built by hand because the post helper has no way to pass headers.
  net::HttpRequest request;
  request.method = "POST";
  request.url = harness_.url("/permission/request");
  request.body = body.dump();
  request.headers.add("Content-Type", "application/json");
  request.headers.add("X-Velk-Caller-Thread", "thread-from-header");
  request.headers.add("X-Velk-Caller-Container", "container-from-header");
  ASSERT_TRUE(net::fetch(request));

  const auto shown = events("permission-request");
  ASSERT_EQ(shown.size(), 1u);
  const json& mirrored = shown[0];
  // The caller block is flattened into the three members checked below and is not passed on
  // itself.
  EXPECT_FALSE(mirrored.contains("caller"));
  EXPECT_EQ(mirrored["extra"], json({{"kept", 1}}));
  EXPECT_EQ(mirrored["held"], true);
  EXPECT_EQ(mirrored["type"], "browser-open");
  // The number 5 is not a text, so it is replaced by an empty one and not turned into "5".
  EXPECT_EQ(mirrored["command"], "");
  // The first 300 characters are 150 single-byte and 150 two-byte ones, so 150 + 300 = 450 bytes
  // remain. A cut by bytes would stop at 300.
  EXPECT_EQ(mirrored["reason"], reason.substr(0, 150 + 150 * 2));
  // The body's aiThread is empty, so the header fills it. The container name is set in the body
  // and wins over its header.
  EXPECT_EQ(mirrored["callerThread"], "thread-from-header");
  EXPECT_EQ(mirrored["callerContainer"], "box");
  EXPECT_EQ(mirrored["verifiedContainer"], "vbox");
  EXPECT_EQ(mirrored["key"], "m-1");

  // An empty id keeps its place, the key is made up.
  post("/permission/request", R"({"id":"","type":"browser-open"})");
  const auto second = events("permission-request");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1]["id"], "");
  // The key must be unique for the mirror even when the id is empty, so it is made up while the id
  // is shown as it came.
  EXPECT_TRUE(std::regex_match(second[1].value("key", ""), std::regex("input-[0-9]+")));
  EXPECT_EQ(post("/permission/dismiss", R"({"id":"m-1","decision":"allow_once","decidedOn":"vb-toast"})")["dismissed"],
            true);
  EXPECT_EQ(dismissals("m-1").back(),
            json({{"decidedOn", "vb-toast"}, {"decision", "allow_once"}, {"id", "m-1"}, {"key", "m-1"}, {"via", "vb"}}));
  // Closing m-1 leaves the other request alone: a dismissal that names an id takes the entry of
  // that id.
  EXPECT_TRUE(base::permission_mirror_contains(second[1].value("key", "")));
}

// With the setting on, the request is answered and logged, but it is neither stored in the mirror
// nor shown.
TEST_F(PermissionRoutes, SuppressedBySetting) {
  base::set_setup_flag("suppress_td_approval_prompts", true);
  const json answer = post("/permission/request", R"({"id":"quiet-1"})");
  EXPECT_EQ(answer["role"], "suppressed");
  EXPECT_EQ(answer["displayed"], false);
  EXPECT_EQ(answer["suppressed_by"], "setup_flag:suppress_td_approval_prompts");
  EXPECT_TRUE(test::wait_for_log(
      "[permission] mirror suppressed by setting (id=quiet-1): VB's surfaces handle it"));
  EXPECT_TRUE(events("permission-request").empty());
  // The entry was not stored, so there is nothing to dismiss, but the event still goes out, once.
  EXPECT_EQ(post("/permission/dismiss", R"({"id":"quiet-1"})")["dismissed"], false);
  EXPECT_EQ(dismissals("quiet-1").size(), 1u);
}

TEST_F(PermissionRoutes, ResolveRelaysOnlyDenyAndKeepsTheEntry) {
  use_timing({.second = std::chrono::hours(1)});
  post("/permission/request", R"({"id":"x","type":"browser-open"})");
  // The match is exact, so "Deny" with a capital is refused like the grants, and the answer
  // repeats the refused action.
  for (const std::string action : {"allow_1h", "bypass_while_running", "Deny"}) {
    const json refused = post("/permission/resolve", json({{"id", "x"}, {"action", action}}).dump());
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["resolved"], false);
    EXPECT_EQ(refused["refused"], action);
    EXPECT_TRUE(refused.value("error", "").starts_with("GRANTS ARE HUMAN-ONLY: this endpoint accepts only action=\"deny\"."));
  }
  // A refusal leaves the dialog open: the page gets no dismiss event.
  EXPECT_TRUE(dismissals("x").empty());

  // No bridge app in this network.
  const json answer = post("/permission/resolve", R"({"id":"x"})");
  // A missing action counts as deny. The route accepts it, hence ok, but resolved stays false
  // because the bridge app could not be reached.
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["resolved"], false);
  EXPECT_EQ(answer["action"], "deny");
  EXPECT_TRUE(test::wait_for_log("[permission] relay deny (id=x) FAILED: VB direct API not reachable ("));
  // The dialog closes on the page although the relay failed, while the entry stays in the mirror.
  EXPECT_EQ(dismissals("x"), std::vector<json>({{{"decision", "denied"}, {"id", "x"}, {"via", "http-deny"}}}));
  EXPECT_TRUE(base::permission_mirror_contains("x"));
}

TEST_F(PermissionRoutes, ExpiryWindowsByType) {
  // One second lasts a millisecond here, so a window of 150 seconds passes in about 150 ms. The
  // log line still gives the window in seconds.
  use_timing({.second = std::chrono::milliseconds(1)});
  struct Case {
    const char* body;
    const char* key;
    unsigned window;
  };
  // The type chooses the window: web-consent gets 150 seconds, even when held, and the other two
  // types get 330.
  const std::vector<Case> cases = {
      {R"({"id":"wc","type":"web-consent","held":true})", "wc", 150},
      {R"({"id":"bo","type":"browser-open"})", "bo", 330},
      {R"({"id":"sa","type":"shell-approval","held":false})", "sa", 330},
  };
  // All requests are posted before the first wait, so their windows run side by side and the test
  // takes about as long as the longest.
  for (const auto& c : cases) post("/permission/request", c.body);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_TRUE(eventually([&] { return !dismissals(c.key).empty(); }));
    // Comparing the whole list also shows that the expiry sends one event and not several.
    EXPECT_EQ(dismissals(c.key), std::vector<json>({{{"id", c.key}, {"key", c.key}, {"via", "expired"}}}));
    EXPECT_TRUE(test::wait_for_log(fmt::format(
        "[permission] expiry cap closed dialog (key={}): VB's {}s window passed with no dismiss", c.key, c.window)));
    EXPECT_FALSE(base::permission_mirror_contains(c.key));
  }
}

TEST_F(PermissionRoutes, DismissedBeforeItsWindowEndsStaysQuiet) {
  use_timing({.second = std::chrono::milliseconds(1)});
  post("/permission/request", R"({"id":"early","type":"web-consent"})");
  post("/permission/dismiss", R"({"id":"early"})");
  post("/permission/request", R"({"id":"marker","type":"web-consent"})");
  // Both closers sleep the same window; the later one's line shows the earlier one had its turn.
  EXPECT_TRUE(test::wait_for_log("closed dialog (key=marker)"));
  // The one event is that of the dismissal itself; the expiry must not add a second for an entry
  // that is already gone.
  EXPECT_EQ(dismissals("early").size(), 1u);
  EXPECT_EQ(test::log_text().find("closed dialog (key=early)"), std::string::npos);
}

// A watcher asks the bridge app for its pending list and closes the dialog once its id is missing
// there. Both shapes of the answer are tried, pending at the top level and pending inside data.
TEST_F(PermissionRoutes, WatcherSelfHealsWhenTheBridgeNoLongerListsIt) {
  use_timing({.second = std::chrono::milliseconds(1)});
  StandInBridge bridge({});
  ASSERT_TRUE(bridge.listening());
  bridge.set_permission_state({{"pending", {"w-1", "17"}}});
  post("/permission/request", R"({"id":"w-1"})");
  const auto polls = [&] {
    std::size_t n = 0;
    // The comparison adds 1 for each poll and 0 for other requests.
    for (const json& request : bridge.requests()) n += request.value("path", "") == "/permission/state";
    return n;
  };
  // Several polls have to pass while the id is listed, or the check that nothing was closed would
  // prove nothing.
  ASSERT_TRUE(eventually([&] { return polls() >= 3; }));
  bridge.set_permission_state({{"data", {{"pending", {"w-1"}}}}});
  const std::size_t before = polls();
  // A poll may be under way while the state changes, so the test waits for three more to be sure
  // the new shape has been read.
  ASSERT_TRUE(eventually([&] { return polls() >= before + 3; }));
  EXPECT_TRUE(dismissals("w-1").empty());
  EXPECT_TRUE(base::permission_mirror_contains("w-1"));

  // The two lists disagree on purpose. The top-level one is empty and takes precedence, so the id
  // inside data does not keep the dialog open.
  bridge.set_permission_state({{"pending", json::array()}, {"data", {{"pending", {"w-1"}}}}});
  EXPECT_TRUE(eventually([&] { return !dismissals("w-1").empty(); }));
  // The self-heal event names the id alone, without the key that the expiry events carry.
  EXPECT_EQ(dismissals("w-1"), std::vector<json>({{{"id", "w-1"}, {"via", "self-heal"}}}));
  EXPECT_TRUE(test::wait_for_log("[permission] self-heal closed dialog (id=w-1): no longer pending on VB"));
  EXPECT_FALSE(base::permission_mirror_contains("w-1"));

  // The bridge lists ids as text: a number never matches one.
  bridge.set_permission_state({{"pending", {17}}});
  post("/permission/request", R"({"id":"17","held":true})");
  EXPECT_TRUE(eventually([&] { return !dismissals("17").empty(); }));
  // The request is closed although 17 is listed, because the listed value is a number and the id
  // is a text.
  EXPECT_EQ(dismissals("17")[0]["via"], "self-heal");
}

// No bridge app is running, so each poll fails. A failed poll does not mean that the id is no
// longer pending: the dialog closes through the cap on polls, with via "poll-cap" and not
// "self-heal".
TEST_F(PermissionRoutes, PollCapClosesWithTheBridgeDown) {
  // Four polls are enough to reach the cap here. The 30 minutes in the log line are fixed wording
  // and do not follow this setting.
  use_timing({.poll_cap = 4, .second = std::chrono::milliseconds(1)});
  post("/permission/request", R"({"id":"capped","type":"shell-approval"})");
  EXPECT_TRUE(test::wait_for_log("[permission] poll cap closed dialog (id=capped): VB unreachable for 30 min"));
  EXPECT_EQ(dismissals("capped"), std::vector<json>({{{"id", "capped"}, {"via", "poll-cap"}}}));
  EXPECT_FALSE(base::permission_mirror_contains("capped"));
}

TEST_F(PermissionRoutes, TheTwoHundredAndFirstClosesTheOldest) {
  use_timing({.second = std::chrono::hours(1)});
  // The loop runs from 0 to 200, which is 201 requests for 200 places, so the last one pushes out
  // flood-0. The doubled braces are how fmt writes a literal brace.
  for (int i = 0; i <= 200; ++i) post("/permission/request", fmt::format(R"({{"id":"flood-{}"}})", i));
  EXPECT_EQ(base::permission_mirror_size(), base::kPermissionMirrorCap);
  EXPECT_FALSE(base::permission_mirror_contains("flood-0"));
  EXPECT_TRUE(base::permission_mirror_contains("flood-200"));
  // The page sees the same event as for an expired window. The log line is what tells the two
  // causes apart.
  EXPECT_EQ(dismissals("flood-0"), std::vector<json>({{{"id", "flood-0"}, {"key", "flood-0"}, {"via", "expired"}}}));
  EXPECT_TRUE(test::wait_for_log("[permission] expiry cap closed dialog (key=flood-0): the mirror holds at most 200"));
  // The remaining 200 entries are removed because the mirror outlives this test.
  base::permission_mirror_take_all();
}

// The relay on the page's behalf, against the stand-in bridge app.
class PermissionRelay : public PermissionRoutes {};

// Follows a decision made on the page: it goes to the bridge app, and the answer decides whether
// the entry leaves the mirror and what record the page gets.
TEST_F(PermissionRelay, RecordsSentBodiesAndLogLines) {
  struct Case {
    const char* name;
    std::string resolve_answer;
    std::string id, action;
    json sent;  // the body's decision and id
    json record;
    // The closing newline belongs to the check: with an empty errorCode the line must end right
    // after "applied=?".
    std::string line;
  };
  const std::vector<Case> cases = {
      {"empty answer", "{}", "r-1", "deny", {{"decision", "deny"}, {"id", "r-1"}},
       {{"applied", ""}, {"errorCode", ""}, {"relayed", true}},
       "[permission] relayed deny (id=r-1, sent_id=r-1) -> applied=?\n"},
      {"local blanket", R"({"applied":"all","errorCode":"stale"})", "r-2", "bypass",
       {{"decision", "bypass_while_running"}},
       {{"applied", "all"}, {"errorCode", "stale"}, {"relayed", true}},
       "[permission] relayed bypass_while_running (id=r-2, sent_id=<none: local blanket>) -> applied=all errorCode=stale\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round has its own bridge app on the same port. The previous one is gone at the end of
    // its round, which frees the port.
    StandInBridge bridge({.port = 24680, .user = {}, .fault = {}, .puppeteer = false, .service = {}, .resolve_answer = c.resolve_answer, .refuse_caption = false});
    ASSERT_TRUE(bridge.listening());
    // Stored directly and without a stop flag, so no closer runs that could remove the entry
    // before the relay does.
    base::permission_mirror_insert(c.id, {{"id", c.id}}, nullptr);
    const auto answer = answer_command("resolve_permission_detail", {{"id", c.id}, {"action", c.action}}, shell_, td::test::test_cloud_reach());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(), c.record.dump());
    // Once the bridge app has taken the decision, the entry is removed.
    EXPECT_FALSE(base::permission_mirror_contains(c.id));
    EXPECT_NE(test::log_text().find(c.line), std::string::npos) << test::log_text();
    const auto requests = bridge.requests();
    ASSERT_FALSE(requests.empty());
    // Other requests may come before it, so the last one is taken as the relayed decision.
    const json& sent = requests.back();
    EXPECT_EQ(sent["path"], "/permission/resolve");
    EXPECT_EQ(sent["delegate"], "tessaren");
    json body = sent["body"];
    EXPECT_EQ(body["caller"], json({{"aiThread", "tessaren"}, {"containerName", "Velk-Workspace"}, {"delegatedBy", "tessaren"}}));
    body.erase("caller");
    // The exact comparison shows that the blanket decision carries no id member at all.
    EXPECT_EQ(body, c.sent);
    // This form gives just the relayed flag as a boolean. It still relays and answers true
    // although the entry is already gone.
    EXPECT_EQ(answer_command("resolve_permission", {{"id", c.id}, {"action", c.action}}, shell_, td::test::test_cloud_reach()), json(true));
  }
  // Nobody answers: the request stays for the page to show.
  base::permission_mirror_insert("r-3", {{"id", "r-3"}}, nullptr);
  // The bridge apps of the loop no longer exist here, so this relay finds nobody at the port.
  const auto down = answer_command("resolve_permission_detail", {{"id", "r-3"}, {"action", "allow_once"}}, shell_, td::test::test_cloud_reach());
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)["relayed"], false);
  EXPECT_EQ((*down)["errorCode"], "unreachable");
  EXPECT_EQ((*down)["error"], std::string(bridge::kNotReachable));
  // A relay that fails must not remove the entry, or the request could no longer be shown and
  // decided.
  EXPECT_TRUE(base::permission_mirror_contains("r-3"));
  EXPECT_EQ(answer_command("resolve_permission", {{"id", "r-3"}, {"action", "deny"}}, shell_, td::test::test_cloud_reach()), json(false));
}

}  // namespace
}  // namespace td::cloud
