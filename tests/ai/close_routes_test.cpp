// POST /ai-threads/close over real HTTP against this build's control server, with recorded
// censuses in place of the editor: every refusal and its members and log line, and a terminal
// closed through the extension's dispose with a stand-in for the workspace commands.

#include <functional>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census_refresh.h"
#include "ai/census/census.h"
#include "core/ai/shared_stores.h"
#include "ai/tabs/close_routes.h"
#include "ai/tabs/tab_close.h"
#include "core/ai/thread_cache.h"
#include "control/dispatch_harness.h"
#include "net/loopback_test_support.h"
#include "support/test_clock.h"
#include "workspace/runner_surroundings.h"
#include "support/fresh_stores.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Checks how a close request is matched to one open tab, and what is answered when it cannot be. A
// test sets the open tabs with feed(), then post() sends a body; the route asks its census
// callback, which returns a copy of what was fed, and the reply and log line are compared. A fed
// census stays in force until the next feed(). Terminal commands go to terminal_, which a test may
// replace, so a terminal's close can be followed command by command.
constexpr const char* kNote =
    "Close by sid when the tab is a conversation: a sid is stable, while a tid is a position that shifts after every "
    "close or drag. When only a tid is known, also send the label (or res) you saw with it, so a shifted tid is "
    "refused instead of closing another tab.";

// The extra members are merged last, so they add to the defaults or replace them. A row given no
// res has no such member at all, which is what the no_identity case relies on.
json row(std::string tid, std::string label, json extra = json::object()) {
  json r = {{"tid", tid}, {"label", label}, {"type", "claude"}};
  r.update(extra);
  return r;
}

// Builds a successful census with a single group, which is why the tids in these tests begin with
// g0. json::array spells out the list, so the braces around one group cannot be read as the group
// itself.
json census(json threads) { return {{"ok", true}, {"groups", json::array({{{"threads", std::move(threads)}}})}}; }

class CloseRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_close_routes(routes_);
    // The editor extension is nowhere: no request of these tests may reach a live one, nor wait for one.
    workspace::reset_extension_client();
    workspace::testing::no_editor_extension();
    td::test::fresh_sid_aliases();
    td::test::fresh_thread_cache();
  }
  void TearDown() override {
    // The thread cache is reached without an object of this fixture, so it is emptied on the way
    // out as well as in, and no rows pass to the next test.
    td::test::fresh_thread_cache();
    workspace::reset_extension_client();
  }

  // What the census that resolves the next request answers.
  void feed(json answer) {
    std::lock_guard lock(mutex_);
    census_answer_ = std::move(answer);
  }
  // Returns a copy made under the lock, so the route's coroutine keeps no reference to a value
  // that a later feed() replaces.
  json fed() {
    std::lock_guard lock(mutex_);
    return census_answer_;
  }
  // A refusal is still HTTP 200; the outcome is in the body's ok and refused members. std::nullopt
  // sends no body, which differs from sending an empty one.
  json post(std::optional<std::string> body) {
    const test::Reply reply = harness_.send("POST", "/ai-threads/close", std::move(body));
    EXPECT_EQ(reply.status, 200);
    return reply.json();
  }

  test::DispatchHarness harness_;
  std::mutex mutex_;
  // Written by the test and read by the route's census callback, so access goes through feed() and
  // fed(), which take mutex_. It starts as JSON null.
  json census_answer_;
  // The terminal's workspace commands; none runs unless a test says how.
  std::function<workspace::ExecResult(const std::string& command, std::uint64_t limit_secs)> terminal_ =
      [](const std::string&, std::uint64_t) -> workspace::ExecResult { return std::string(); };
  td::test::TestClock clock_;  // the terminate question's checks pass at once
  ThreadCacheStores cache_;  // the census that resolved a close
  // Declared last because members are built in order and this one takes clock_ and cache_ and
  // calls back into the members above; it is also destroyed before them. Its terminal_command
  // looks terminal_ up on each call, so a test can swap that function after construction. Single
  // checks, 1 ms gaps and no refresh delay keep a failed close short.
  CloseRoutes routes_{
      {.clock = clock_,
       .cache = cache_,
       .census = CensusRun{[this](CensusContext, CensusLimits) -> boost::asio::awaitable<json> { co_return fed(); }},
       // The refresh after a close reads nothing here.
       .refresh = CensusRefreshSource{.cache = td::ai::process_thread_cache(), .census = []() -> boost::asio::awaitable<json> { co_return json{{"ok", false}}; },
                                      .census_with_intent = {}},
       .terminal_command = [this](const std::string& command,
                                  std::uint64_t limit_secs) { return terminal_(command, limit_secs); },
       .extension = process_extension_client()},
      {.confirm_checks = 1,
       .confirm_gap = 1ms,
       .refresh_delay = 0ms,
       .close = {.click_polls = 1, .click_gap = 1ms, .exact_checks = 1, .exact_gap = 1ms}}};
};

// No census is fed here, yet the refusal is "missing" and not "no_census": a request without a
// usable sid or tid is turned down on that ground first.
TEST_F(CloseRouteTest, NothingUsableIsRefusedAsMissing) {
  const json missing{{"ok", false},
                     {"refused", "missing"},
                     {"error", "pass sid (preferred) or tid"},
                     {"sid", nullptr},
                     {"tid", nullptr},
                     {"_hints", {{"note", kNote}, {"related", {"/ai-threads"}}}}};
  // No body, a body that is not JSON, members of the wrong type, blank texts.
  EXPECT_EQ(post(std::nullopt), missing);
  EXPECT_EQ(post("{not json"), missing);
  // A number and an array count as absent, so both come back as null. The label is a valid text,
  // but a label alone does not choose a tab.
  EXPECT_EQ(post(R"({"sid": 5, "tid": ["g0t0"], "label": "x"})"), missing);
  json blank = missing;
  // Blank texts are refused like absent ones, but the reply echoes them as they were sent instead
  // of turning them into null.
  blank["sid"] = " ";
  blank["tid"] = "";
  EXPECT_EQ(post(R"({"sid": " ", "tid": ""})"), blank);
  EXPECT_NE(test::log_text().find(
                "[ai-threads] close refused (missing): sid=None tid=None label=None: pass sid (preferred) or tid"),
            std::string::npos)
      << test::log_text();
  EXPECT_NE(test::log_text().find("[ai-threads] close refused (missing): sid=None tid=None label=Some(\"x\"): "),
            std::string::npos);
}

TEST_F(CloseRouteTest, EachRefusalNamesItsReasonAndClosesNothing) {
  // Each tab serves a refusal: s1 is on two tabs and so is contested, g0t2 has one sid plus a
  // label and res to contradict, and s3 has no res.
  const json tabs = census({row("g0t0", "Fix build", {{"sid", "s1"}, {"res", "file:///a"}}),
                            row("g0t1", "Fix build", {{"sid", "s1"}, {"res", "file:///b"}}),
                            row("g0t2", "Review", {{"sid", "s2"}, {"res", "file:///c"}}),
                            row("g0t3", "Scratch", {{"sid", "s3"}})});
  struct Case {
    json census;
    json body;
    std::string refused;
    std::string error;
    json extra;
  };
  // In the label mismatch the request names g0t2 with 'Fix build'. That label does exist at g0t0
  // and g0t1, but the route reports what it found at the given tid and does not go looking for the
  // label elsewhere. The contested count of 2 comes from the two s1 rows, and both labels are
  // listed although they are equal.
  const std::vector<Case> cases{
      {json{{"ok", false}, {"error", "workbench not rendered"}}, {{"sid", "s1"}}, "no_census",
       "the open tabs could not be read (workbench not rendered), so nothing was closed", json::object()},
      {tabs, {{"sid", "s1"}}, "contested", "2 open tabs claim this sid, so none was closed",
       {{"tabs", {"Fix build", "Fix build"}}}},
      {tabs, {{"sid", "zz"}}, "not_found", "no open tab is conversation zz; nothing was closed", json::object()},
      {tabs, {{"tid", "g0t9"}}, "not_found", "no tab at g0t9 now; nothing was closed", json::object()},
      {tabs, {{"tid", "g0t2"}, {"label", "Fix build"}}, "mismatch",
       "the tab at g0t2 now has label 'Review', not 'Fix build' (tabs moved since your census), so it was not closed",
       {{"found", {{"field", "label"}, {"tid", "g0t2"}, {"value", "Review"}}}}},
      {tabs, {{"tid", "g0t2"}, {"res", "file:///z"}}, "mismatch",
       "the tab at g0t2 now has res 'file:///c', not 'file:///z' (tabs moved since your census), so it was not closed",
       {{"found", {{"field", "res"}, {"tid", "g0t2"}, {"value", "file:///c"}}}}},
      {tabs, {{"sid", "s3"}}, "no_identity",
       "the tab at g0t3 ('Scratch') carries no resource identity in the census, so it cannot be closed safely by "
       "identity",
       json::object()},
  };
  for (const Case& c : cases) {
    feed(c.census);
    // value() gives null for a member the request lacks, matching how the reply echoes sid and
    // tid. The whole object is compared, so an unexpected extra member fails the case too.
    json expected{{"ok", false},
                  {"refused", c.refused},
                  {"error", c.error},
                  {"sid", c.body.value("sid", json())},
                  {"tid", c.body.value("tid", json())},
                  {"_hints", {{"note", kNote}, {"related", {"/ai-threads"}}}}};
    // Puts the reason's own member, tabs or found, at the top level of the reply; an empty object
    // changes nothing.
    expected.update(c.extra);
    EXPECT_EQ(post(c.body.dump()), expected) << c.body.dump();
    EXPECT_NE(test::log_text().find("[ai-threads] close refused (" + c.refused + "): "), std::string::npos);
  }
  EXPECT_NE(test::log_text().find("[ai-threads] close refused (mismatch): sid=None tid=Some(\"g0t2\") "
                                  "label=Some(\"Fix build\"): the tab at g0t2 now has label 'Review'"),
            std::string::npos)
      << test::log_text();
}

TEST_F(CloseRouteTest, ATerminalIsDisposedByTheIdOfItsName) {
  // The tui flag marks this row as a terminal, and its label is what gets matched against the
  // terminal names in the list below.
  feed(census({row("g0t0", "claude", {{"sid", "t1"}, {"res", "3"}, {"tui", true}})}));
  std::vector<std::string> commands;
  // Two terminals, so a match by name can be told from taking the first: 'claude' must lead to
  // term-7, not term-2. The lambda holds this string by reference, so assigning to it later
  // changes the next answer.
  std::string list = R"({"ok":true,"terminals":[{"id":"term-2","name":"bash"},{"id":"term-7","name":"claude"}]})";
  terminal_ = [&](const std::string& command, std::uint64_t) -> workspace::ExecResult {
    commands.push_back(command);
    // The two commands are told apart by the path of the list request; whatever else arrives is
    // answered as a successful dispose.
    if (command.find("/terminal/tui/list") != std::string::npos) return list;
    return std::string(R"({"ok":true,"disposed":true})");
  };
  const json answer = post(R"({"tid": "g0t0", "label": "claude"})");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["closed"], "g0t0");
  EXPECT_EQ(answer["resource"], "3");
  EXPECT_EQ(answer["detail"], json({{"id", "term-7"}, {"ok", true}, {"via", "terminal.tui.dispose"}}));
  EXPECT_EQ(answer["resolved"],
            json({{"by", "tid"}, {"label", "claude"}, {"res", "3"}, {"sid", "t1"}, {"tid", "g0t0"}, {"type", "claude"}}));
  // Exactly one list and one dispose, in that order. The assertion stops the test here, because
  // the lines below index both entries.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_TRUE(commands[0].starts_with("curl -sf -m 4 http://127.0.0.1:")) << commands[0];
  EXPECT_TRUE(commands[1].starts_with("echo ")) << commands[1];
  EXPECT_EQ(commands[1].find("term-7"), std::string::npos) << "the id travels base64-encoded";
  EXPECT_NE(test::log_text().find("[ai-threads] close: tid resolved to tab g0t0 'claude' (sid t1, res 3)"),
            std::string::npos);

  // An id that could change the command is never sent: the other ways run (and find no editor).
  commands.clear();
  // The name still matches, so it is the id alone, with its semicolon and space, that rules out
  // the dispose.
  list = R"({"terminals":[{"id":"x; reboot","name":"claude"}]})";
  // The census fed at the start still applies, and a tid without a label or res is enough to pick
  // the tab.
  const json refused = post(R"({"tid": "g0t0"})");
  EXPECT_EQ(refused["ok"], false);
  // The one command is the list; a second would mean that the id had been sent.
  EXPECT_EQ(commands.size(), 1u);
  EXPECT_EQ(refused["tid"], "g0t0");
  EXPECT_EQ(refused["error"],
            "the close control was clicked but the tab is still open (a terminal with a running process asks VS Code's "
            "own confirm dialog first; answer it, or close the tab by hand)");
  EXPECT_EQ(refused["detail"]["confirm_dialog"], "") << refused.dump();
}

}  // namespace
}  // namespace td::ai
