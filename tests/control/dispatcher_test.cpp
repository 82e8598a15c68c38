/*
 * Checks which route answers a request and what it says, first over real HTTP against the
 * program's own route table, then on a small table built in the last test. The HTTP tests share
 * one server held in a static pointer, which runs inside the test process. What a test changes in
 * the environment or in the installed handlers is therefore seen by the server at once and stays
 * for the tests after it. For that reason each test that installs a handler ends by installing
 * null for the same key, and the fixture clears the test switch after each test.
 */
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/answers.h"
#include "control/dispatch_harness.h"
#include "control/dispatcher.h"
#include "control/route_table.h"

namespace {

using td::control::Method;
using td::control::RouteCall;
using td::control::RouteTable;
using td::test::DispatchHarness;

class Dispatcher : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so all its tests talk to one server on one port.
  // The tests may run in any order as long as each puts back what it changed.
  static void SetUpTestSuite() { harness_ = new DispatchHarness(); }
  static void TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
  }
  // Runs even when an assertion ended the test early, so a switch left on by one test cannot open
  // the test routes for the next.
  void TearDown() override { ::unsetenv("TD_TEST_API_ENABLED"); }

  // The reference is valid between SetUpTestSuite and TearDownTestSuite; outside them the pointer
  // is null.
  static DispatchHarness& http() { return *harness_; }
  static DispatchHarness* harness_;
};
DispatchHarness* Dispatcher::harness_ = nullptr;

// Holds the complete answer for a request that matches no row: status, content type, error text
// and the endpoint list.
void expect_unknown_endpoint(const td::test::Reply& reply) {
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  nlohmann::json body = reply.json();
  EXPECT_EQ(body["error"], "unknown endpoint");
  // A failed ASSERT returns from this helper alone; the calling test goes on with its next target.
  ASSERT_TRUE(body["endpoints"].is_array());
  // The fixed list of 39, in its order.
  const nlohmann::json expected = {
      "GET /health",
      "GET /container-stats",
      "GET /container-status",
      "POST /container-restart",
      "POST /container-stop",
      "POST /container-exec {command}",
      "POST /container-pull-image {image}",
      "GET /setup/state",
      "POST /setup/state {state}",
      "POST /setup/run-step {id}: run a single install step",
      "POST /setup/run-all: run all pending install steps",
      "POST /setup/virgin-reset {options}: virgin reset with options",
      "POST /setup/force-close",
      "GET /cdp-info",
      "POST /eval {js}",
      "POST /click {selector}",
      "POST /mouse-click {x, y}",
      "POST /query {selector}",
      "POST /open-url {url}",
      "POST /claude-auth",
      "GET /diagnostics/all: run all diagnostic checks",
      "GET /diagnostics/{check}: run a single diagnostic check",
      "GET /claude/status: Claude Code install/auth/session status",
      "GET /claude/auth-check: deep auth check with token expiry",
      "POST /claude/open: open Claude Code chat panel",
      "POST /claude/open-with-message {message}: open with pre-filled message",
      "POST /claude/submit: click send button in Claude Code",
      "POST /claude/send {message}: inject + submit in one call",
      "GET /claude/sessions: list Claude Code chat sessions",
      "POST /claude/focus: focus Claude Code input",
      "POST /claude/new-conversation: start fresh conversation",
      "POST /claude/start-auth: click Claude sign-in button",
      "POST /claude/highlight-open-button {duration_secs}: glow animation on Open button",
      "POST /claude/inject-message {message}: set textarea value without submitting",
      "GET /container/logs?lines=N: tail container logs",
      "GET /container/env: list container env vars (masked)",
      "GET /container/ports: list published ports and accessibility",
      "GET /container/disk: disk usage breakdown",
      "POST /container/restart: alias for /container-restart",
  };
  // Compares the whole array, so a missing, extra, reworded or moved entry fails here. An entry
  // put in before index 21 also shifts the one that UnknownPathsAndMethodsGetTheEndpointList reads
  // by number.
  EXPECT_EQ(body["endpoints"], expected);
}

TEST_F(Dispatcher, UnknownPathsAndMethodsGetTheEndpointList) {
  // Near misses of real routes: a trailing slash or another letter case is a different path.
  // "/diagnostics" is unknown although "/diagnostics/" is served, because that prefix includes its
  // slash.
  for (const char* target : {"/", "/health/", "/Health", "/HEALTH", "/diagnostics", "/setup/step", "/nope"}) {
    SCOPED_TRACE(target);
    expect_unknown_endpoint(http().get(target));
  }
  // The path exists here but the method has no row for it. The answer is the same 404 with the
  // list, not a 405.
  for (const char* method : {"PATCH", "TRACE"}) {
    SCOPED_TRACE(method);
    expect_unknown_endpoint(http().send(method, "/health"));
  }
  // The body of the answer lists the well-known routes in this fixed order.
  EXPECT_EQ(http().get("/").json()["endpoints"][21], "GET /diagnostics/{check}: run a single diagnostic check");
}

TEST_F(Dispatcher, HeadOfAGetRouteIsNotFound) {
  // A raw connection shows the status line just as the server sent it. "Connection: close" asks
  // the server to end the connection after this one answer.
  td::test::RawClient client(http().port());
  client.send("HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(client.read_all().starts_with("HTTP/1.1 404"));
}

// "/health?x=1" is looked up as "/health"; were the query part of the key, no exact row would
// match and the answer would be the 404 list.
TEST_F(Dispatcher, TheQueryNeverTakesPartInMatching) {
  td::test::Reply reply = http().get("/health?x=1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["service"], "tessaren-desktop-control");
}

// A known route without a handler answers 200 with "ok": false, so a caller has to read the body
// to tell it from success. The 404 is kept for paths that are not in the table.
TEST_F(Dispatcher, RoutesOfLaterSubsystemsAnswerThatTheyAreNotInThisBuild) {
  struct Case {
    std::string method, target, error;
  };
  // Several rows are prefixes. "/diagnostics/" matches with nothing after it, "/wiki-proxyfoo"
  // shows that a prefix need not end at a slash, and "disk%20space/x" shows that escapes and
  // further slashes in the remainder do not stop the match.
  std::vector<Case> cases = {
      {"GET", "/ai-threads/names", "Thread names and tags is not available in this build"},
      {"POST", "/claude/open", "The Claude panel is not available in this build"},
      {"GET", "/diagnostics/", "The Doctor and its diagnostics is not available in this build"},
      {"GET", "/diagnostics/disk%20space/x", "The Doctor and its diagnostics is not available in this build"},
      {"GET", "/wiki-proxyfoo", "Web-view embedding and proxies is not available in this build"},
      {"GET", "/workspace/tabs/findXYZ", "The editor layout is not available in this build"},
      {"DELETE", "/browser-picker/prefs/example.com", "URL-routing preferences is not available in this build"},
      {"PUT", "/browser-picker/prefs", "URL-routing preferences is not available in this build"},
      {"POST", "/setup/step/install-git", "Set-up is not available in this build"},
      {"POST", "/vd/show", "The companion bridge is not available in this build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The methods other than GET send an empty body, which makes send() add the JSON content type;
    // GET passes nullopt and sends neither.
    td::test::Reply reply = http().send(c.method, c.target, c.method == "GET" ? std::nullopt : std::optional(""));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json(), (nlohmann::json{{"error", c.error}, {"ok", false}}));
  }
}

// The agent harness is one family of every method in the table: listed paths, unlisted ones,
// preflights and methods without routes of their own all get its answer, ahead of the safety gate.
TEST_F(Dispatcher, TheAgentHarnessAnswersEveryMethodUnderItsFamily) {
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/agents/status"},     {"POST", "/agents/login"}, {"GET", "/agents/"},
      {"OPTIONS", "/agents/status"}, {"PATCH", "/agents/bar"},  {"POST", "/agents/anything-delete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // A POST carries an empty JSON object; the other methods go without a body or content type.
    const bool post = std::string(c.method) == "POST";
    td::test::Reply reply = http().send(c.method, c.target, post ? std::optional<std::string>("{}") : std::nullopt);
    EXPECT_EQ(reply.status, 404);
    // Compared as text, not as parsed JSON, so member order and spacing count too. Unlike the
    // unfinished routes above, which answer 200, this family answers 404.
    EXPECT_EQ(reply.body, R"({"error":"the agent harness is not available in this build","ok":false})");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "");  // no Origin: none, as for every route
  }
  // The family starts at "/agents/". Without the slash the path belongs to no row and gets the
  // ordinary endpoint list.
  expect_unknown_endpoint(http().get("/agents"));
}

// Walks the switch through unset, "true", "1" and unset again on the same running server, which
// works because the variable is looked at when a request comes in.
TEST_F(Dispatcher, TestRoutesAreClosedUnlessTheSwitchIsOn) {
  td::test::Reply closed = http().get("/test/help");
  EXPECT_EQ(closed.status, 404);
  EXPECT_EQ(closed.json(), (nlohmann::json{{"error", "test API disabled: set TD_TEST_API_ENABLED=1 to enable"},
                                           {"ok", false}}));
  ::setenv("TD_TEST_API_ENABLED", "true", 1);
  // Just the text "1" opens the routes in this test; "true" leaves them closed.
  EXPECT_EQ(http().get("/test/help").status, 404);
  ::setenv("TD_TEST_API_ENABLED", "1", 1);
  // The error changes from the switch's text to the missing handler's text, which proves that the
  // request got past the switch and reached its row.
  EXPECT_EQ(http().get("/test/help").json()["error"], "The test API is not available in this build");
  // The developers' probes are not behind the switch.
  ::unsetenv("TD_TEST_API_ENABLED");
  // The switch is off again by now, so this 200 cannot come from it.
  EXPECT_EQ(http().post("/dev/emit-event").status, 200);
}

// Parses into ordered_json, which keeps members as they stand in the text. Plain nlohmann::json
// sorts its keys while parsing and would make this check pass for any order.
TEST_F(Dispatcher, MembersOfEveryObjectAreInByteOrderAtEveryDepth) {
  // A std::function, because the lambda has to call itself by name for nested values. It captures
  // itself by reference, so it must not outlive this test's scope.
  std::function<void(const nlohmann::ordered_json&)> check = [&](const nlohmann::ordered_json& value) {
    if (value.is_object()) {
      std::string previous;
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        // The first key has nothing before it to compare with, and the flag lets it pass even if
        // it is the empty string.
        if (!first) {
          // std::string compares by byte value, so "_hints" (0x5F) comes before "build_sha"
          // (0x62), and a capital letter would come before both.
          EXPECT_LT(previous, it.key());
        }
        previous = it.key();
        first = false;
        check(it.value());
      }
    } else if (value.is_array()) {
      // Elements keep their own order; the array is walked just to reach objects inside it.
      for (const auto& element : value) check(element);
    }
  };
  for (const char* target : {"/health", "/buildinfo", "/ports", "/_manifest", "/logs/tail"}) {
    SCOPED_TRACE(target);
    check(nlohmann::ordered_json::parse(http().get(target).body));
  }
}

TEST_F(Dispatcher, AnInstalledHandlerTakesOverItsRoute) {
  // Captures nothing, so the coroutine holds no reference to the lambda object while it is
  // suspended. It echoes the parsed body and the query to show what a handler is given.
  auto names = [](RouteCall& call) -> boost::asio::awaitable<td::control::DispatchResult> {
    auto body = co_await call.json_body();
    co_return td::control::ok_json({{"body", *body}, {"ok", true}, {"query", call.query}});
  };
  ASSERT_TRUE(td::control::install_route_handler(td::control::keys::kGetAiThreadsNames, names).has_value());
  td::test::Reply reply = http().get("/ai-threads/names?a=1");
  // A GET without a body reaches the handler as JSON null, and the query arrives without its
  // question mark.
  EXPECT_EQ(reply.json(), (nlohmann::json{{"body", nullptr}, {"ok", true}, {"query", "a=1"}}));
  EXPECT_EQ(reply.header("access-control-allow-origin"), "");  // no Origin: the server removes it

  // Installing fills a row that the table already has. A path without a row is refused, so a
  // handler cannot add a route this way.
  EXPECT_FALSE(td::control::install_route_handler({Method::Get, "/ai-threads/invented"}, names).has_value());
  // Null takes the handler out again. RoutesOfLaterSubsystemsAnswerThatTheyAreNotInThisBuild asks
  // for this same path and would fail if the echo stayed in place.
  ASSERT_TRUE(td::control::install_route_handler(td::control::keys::kGetAiThreadsNames, nullptr).has_value());
  EXPECT_EQ(http().get("/ai-threads/names").json()["ok"], false);
}

TEST_F(Dispatcher, AThrowingHandlerAnswersAnInternalError) {
  auto broken = [](RouteCall&) -> boost::asio::awaitable<td::control::DispatchResult> {
    nlohmann::json text = "not an object";
    // Looking up a member by name in a JSON string throws, so the coroutine ends with an exception
    // before it has a result. The server must turn that into a 500 and keep serving.
    co_return td::control::ok_json({{"n", text.at("missing")}});
  };
  ASSERT_TRUE(td::control::install_route_handler(td::control::keys::kGetClaudeTabs, broken).has_value());
  td::test::Reply reply = http().get("/claude/tabs");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.json()["ok"], false);
  ASSERT_TRUE(td::control::install_route_handler(td::control::keys::kGetClaudeTabs, nullptr).has_value());
}

// Matching rules, on a table of its own.
boost::asio::awaitable<td::control::DispatchResult> echo(RouteCall& call) {
  // "rest" tells which row took the request: it is empty for an exact row and holds what follows
  // the prefix for a prefix row.
  co_return td::control::ok_json({{"path", call.path}, {"rest", call.rest}});
}

// Calls the dispatcher directly, without a server or a socket, and waits for the coroutine to
// finish. A failed dispatch gives JSON null, on which the member comparisons below fail rather
// than crash.
nlohmann::json dispatch(const RouteTable& table, std::string method, std::string target) {
  td::net::Request request;
  request.method = method;
  request.target = target;
  // Path and query are copied into strings of their own first, because the request itself is moved
  // into the call.
  std::string path(request.path());
  std::string query(request.query());
  auto result = td::test::run_sync(td::control::dispatch_in(table, method, path, query, std::move(request), nullptr, {}));
  if (!result) return nullptr;
  nlohmann::json body = nlohmann::json::parse(result->body);
  // The status goes in beside the body's members, so one comparison can cover both, as the
  // "/unserved" case does. This needs a body that is a JSON object.
  body["status"] = result->status;
  return body;
}

TEST(RouteTableTest, ExactRoutesWinOverPrefixesAndLongerPrefixesOverShorter) {
  static constexpr td::control::Feature kFeature{"test", "Test routes"};
  RouteTable table;
  table.add(kFeature, Method::Get, "/diagnostics/all", &echo);
  table.add_prefix(kFeature, Method::Get, "/diagnostics/", &echo);
  // Added after the shorter prefix that also matches its paths, so the test shows that length
  // decides and not the order of adding.
  table.add_prefix(kFeature, Method::Get, "/diagnostics/deep/", &echo);
  table.add(kFeature, Method::Post, "/only-post", &echo);
  // A row without a handler: the path is known, and the answer is built from the feature's title,
  // "Test routes".
  table.add(kFeature, Method::Get, "/unserved");

  EXPECT_EQ(dispatch(table, "GET", "/diagnostics/all")["rest"], "");
  // One segment more than the exact row, so the prefix takes it and the remainder is "all/x".
  EXPECT_EQ(dispatch(table, "GET", "/diagnostics/all/x")["rest"], "all/x");
  EXPECT_EQ(dispatch(table, "GET", "/diagnostics/")["rest"], "");
  // The longer prefix leaves "x"; the shorter one would have left "deep/x". The query is in
  // neither.
  EXPECT_EQ(dispatch(table, "GET", "/diagnostics/deep/x?q=1")["rest"], "x");
  EXPECT_EQ(dispatch(table, "GET", "/diagnostics")["status"], 404);
  EXPECT_EQ(dispatch(table, "GET", "/only-post")["status"], 404);
  EXPECT_EQ(dispatch(table, "HEAD", "/only-post")["status"], 404);
  EXPECT_EQ(dispatch(table, "POST", "/only-post")["path"], "/only-post");
  EXPECT_EQ(dispatch(table, "GET", "/unserved"),
            (nlohmann::json{{"error", "Test routes is not available in this build"}, {"ok", false}, {"status", 200}}));

  // Checked before the duplicates go in, so the two problems counted below come from them alone.
  EXPECT_TRUE(table.problems().empty());
  table.add(kFeature, Method::Get, "/unserved", &echo);
  table.add_prefix(kFeature, Method::Get, "/diagnostics/", &echo);
  EXPECT_EQ(table.problems().size(), 2u);
  // The second add brought a handler, yet the answer is still that of the row without one: a
  // duplicate is reported and does not replace what is there.
  EXPECT_EQ(dispatch(table, "GET", "/unserved")["ok"], false);  // the first row stays
}

}  // namespace
