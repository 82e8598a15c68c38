// Moving a tab inside its group against a simulated tab strip reached where the program reaches
// the editor (the one-shot move, single steps by extension command or chord, tabs that stop or
// vanish), the settle follow-up, and the focus and reorder routes' refusals over real HTTP with no
// editor.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census_refresh.h"
#include "ai/census/census.h"
#include "ai/tabs/focus_routes.h"
#include "ai/tabs/tab_locate.h"
#include "ai/tabs/tab_reorder.h"
#include "core/ai/thread_cache.h"
#include "base/clock.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "devtools_endpoint.h"
#include "support/run_on_tasks.h"
#include "support/scripted_frame_bus.h"
#include "support/test_clock.h"
#include "workspace/extension_standin.h"
#include "support/fresh_stores.h"
#include "support/installed_frame_bus.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using td::test::run_on_tasks;
// One editor group whose active editor is the tab being moved, as the reorder reaches it: the
// workbench on the frame bus answers where the tab is, the moves go over real HTTP to the stand-in
// editor extension, and the chords to a page-debugging endpoint. Each command the extension ran
// and each chord the workbench took moves the active tab before the workbench answers again.
struct Strip {
  std::vector<std::string> tabs;
  std::string active;
  bool one_shot = true;         // the extension runs moveActiveEditor
  bool one_shot_exact = true;   // ... and it lands where asked (else one place short)
  bool step_commands = true;    // the extension runs the single-step commands
  bool chord = false;           // a chord reaches the workbench
  int vanish_after_steps = -1;  // the tab closes after this many steps
  // The commands sent to the extension and the chords pressed, in order; a chord the workbench
  // turned away shows as "chord refused" (its keys never left the program).
  std::vector<std::string> calls{};
  int steps = 0;

  std::int64_t index_of(const std::string& resource) const {
    const auto at = std::ranges::find(tabs, resource);
    return at == tabs.end() ? -1 : std::int64_t(at - tabs.begin());
  }
  void move_to(std::int64_t to) {
    const std::int64_t from = index_of(active);
    if (from < 0) return;
    to = std::clamp<std::int64_t>(to, 0, std::int64_t(tabs.size()) - 1);
    tabs.erase(tabs.begin() + from);
    tabs.insert(tabs.begin() + to, active);
  }
  void step(int by) {
    move_to(index_of(active) + by);
    if (++steps == vanish_after_steps) std::erase(tabs, active);
  }

  // What the extension's log, the workbench's endpoint and the refusing endpoint saw since the
  // last look (the frame bus answers one script at a time).
  std::string url{};
  const workspace::testing::StandIn* extension = nullptr;
  const test::DevtoolsEndpoint* taking = nullptr;
  const test::DevtoolsEndpoint* refusing = nullptr;
  std::size_t commands_seen = 0, keys_seen = 0, refusals_seen = 0;

  void catch_up() {
    const auto commands = extension->requests_to("/command");
    for (; commands_seen < commands.size(); ++commands_seen) {
      const json& body = commands[commands_seen]["body"];
      const std::string command = body.value("command", "");
      calls.push_back(body.contains("args") ? command + " " + body["args"].dump() : command);
      if (command == "moveActiveEditor" && one_shot) {
        move_to(body["args"][0]["value"].get<std::int64_t>() - (one_shot_exact ? 1 : 2));
      } else if (command == "workbench.action.moveEditorLeftInGroup" && step_commands) {
        step(-1);
      } else if (command == "workbench.action.moveEditorRightInGroup" && step_commands) {
        step(1);
      }
    }
    const auto keys = key_downs(*taking);
    for (; keys_seen < keys.size(); ++keys_seen) {
      const json& key = keys[keys_seen];
      calls.push_back(fmt::format("chord {} {} {} {}", key["windowsVirtualKeyCode"].get<std::int64_t>(),
                                  key["key"].get<std::string>(), key["code"].get<std::string>(),
                                  key["modifiers"].get<std::int64_t>()));
      step(key["windowsVirtualKeyCode"] == 33 ? -1 : 1);
    }
    // Every press begins with the shell page's focus script.
    const std::size_t refused = focus_scripts(*refusing);
    for (; refusals_seen < refused; ++refusals_seen) calls.push_back("chord refused");
  }
  static std::vector<json> key_downs(const test::DevtoolsEndpoint& endpoint) {
    std::vector<json> downs;
    for (const json& command : endpoint.commands()) {
      if (command["method"] == "Input.dispatchKeyEvent" && command["params"]["type"] == "rawKeyDown") {
        downs.push_back(command["params"]);
      }
    }
    return downs;
  }
  static std::size_t focus_scripts(const test::DevtoolsEndpoint& endpoint) {
    const auto commands = endpoint.commands();
    return std::size_t(std::ranges::count_if(commands, [](const json& c) { return c["method"] == "Runtime.evaluate"; }));
  }

  std::vector<webview::FrameEval> answer(const std::string& script) {
    catch_up();
    std::string value;
    if (script == "location.href") {
      value = url;
    } else {
      for (const std::string& resource : tabs) {
        if (script == tab_locate_pos_script(resource)) value = fmt::format("0,{}", index_of(resource));
      }
      if (value.empty()) value = "-1,-1";
    }
    return {{.origin = url.substr(0, url.find("/?")), .url = url, .value = value, .ctx = 1, .ok = true}};
  }
};

constexpr ReorderTiming kQuick{.one_shot_check = 0ms, .step_poll = 0ms};

class TabReorder : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
    ext_ = &start_on(0);
    taking_.emplace(std::in_place, endpoint_script(true));
    refusing_.emplace(std::in_place, endpoint_script(false));
  }
  void TearDown() override {
    taking_.reset();
    refusing_.reset();
    ExtensionClientTest::TearDown();
  }

  // The workbench beside the shell page, each answering every command; the refusing one's
  // workbench turns its connections away.
  static json endpoint_script(bool takes) {
    const json ack = {{"send", {{"id", "$id"}, {"result", json::object()}}}};
    const json focused = {{"send", {{"id", "$id"}, {"result", {{"result", {{"value", "focused"}}}}}}}};
    return {{"targets",
             json::array({{{"type", "page"},
                           {"url", "http://localhost:1420/"},
                           {"webSocketDebuggerUrl", "{ws}/devtools/page/0"}},
                          {{"type", "page"},
                           {"url", workbench_url()},
                           {"webSocketDebuggerUrl", takes ? "{ws}/devtools/page/1" : "{ws}/refused/page/1"}}})},
            {"on", {{"Runtime.evaluate", {focused}}, {"*", {ack}}}}};
  }
  static std::string workbench_url() {
    return fmt::format("http://localhost:{}/?folder=/home/velk/project", base::get_runtime_ports().code_server);
  }

  json reorder(Strip& strip, std::string resource, std::int64_t to) {
    json commands = json::object();
    const json refusal = {{"status", 200}, {"body", R"({"ok":false,"error":"command not found"})"}};
    if (!strip.one_shot) commands["moveActiveEditor"] = refusal;
    if (!strip.step_commands) {
      commands["workbench.action.moveEditorLeftInGroup"] = refusal;
      commands["workbench.action.moveEditorRightInGroup"] = refusal;
    }
    ext_->behave("/command", {{"commands", commands}});
    base::PortConfig ports = base::get_runtime_ports();
    ports.cdp = (strip.chord ? *taking_ : *refusing_).port();
    base::set_runtime_ports(ports);
    strip.url = workbench_url();
    strip.extension = ext_;
    strip.taking = &*taking_;
    strip.refusing = &*refusing_;
    strip.commands_seen = ext_->requests_to("/command").size();
    strip.keys_seen = Strip::key_downs(*taking_).size();
    strip.refusals_seen = Strip::focus_scripts(*refusing_);
    test::ScriptedFrameBus frames{[&strip](const std::string& script) { return strip.answer(script); }};
    td::test::TestClock pauses;  // the checks' pauses pass at once
    const webview::FrameBus bus = test::ScriptedFrameBus::bus();
    const json answer = answer_of(run_on_tasks(ai_threads_reorder_tab(pauses, bus, process_extension_client(), std::move(resource), to, kQuick)));
    strip.catch_up();
    return answer;
  }

  workspace::testing::StandIn* ext_ = nullptr;
  std::optional<test::DevtoolsEndpoint> taking_;
  std::optional<test::DevtoolsEndpoint> refusing_;
};

TEST_F(TabReorder, RefusesBadInputAndMissingTabsBeforeAnyCommand) {
  Strip strip{.tabs = {"a", "b", "c"}, .active = "a"};
  EXPECT_EQ(reorder(strip, "a", -1).dump(), R"({"error":"missing resource or to_index","ok":false})");
  EXPECT_EQ(reorder(strip, "", 1).dump(), R"({"error":"missing resource or to_index","ok":false})");
  EXPECT_EQ(reorder(strip, "zz", 1).dump(), R"({"error":"tab not found in the workbench","ok":false})");
  EXPECT_EQ(reorder(strip, "b", 1).dump(), R"({"already_there":true,"group":0,"index":1,"moved":false,"ok":true})");
  EXPECT_TRUE(strip.calls.empty());
}

TEST_F(TabReorder, MovesInOneShotWhenTheExtensionCan) {
  Strip strip{.tabs = {"a", "b", "c", "d"}, .active = "a"};
  EXPECT_EQ(reorder(strip, "a", 2).dump(),
            R"j({"from_index":0,"group":0,"index":2,"moved":true,"ok":true,"target_index":2,"via":"moveActiveEditor (one shot)"})j");
  EXPECT_EQ(strip.tabs, (std::vector<std::string>{"b", "c", "a", "d"}));
  EXPECT_EQ(strip.calls, (std::vector<std::string>{R"(moveActiveEditor [{"by":"tab","to":"position","value":3}])"}));
}

TEST_F(TabReorder, StepsTowardsTheTargetWhenTheOneShotFailsOrMissesIt) {
  struct Case {
    std::string name;
    Strip strip;
    std::int64_t to;
    std::string answer;
    std::vector<std::string> tabs;
  };
  const std::string reached = R"({"from_index":0,"group":0,"index":2,"moved":true,"ok":true,"target_index":2})";
  std::vector<Case> cases = {
      {"no one-shot command", Strip{.tabs = {"a", "b", "c", "d"}, .active = "a", .one_shot = false}, 2, reached,
       {"b", "c", "a", "d"}},
      {"one shot lands short", Strip{.tabs = {"a", "b", "c", "d"}, .active = "a", .one_shot_exact = false}, 2, reached,
       {"b", "c", "a", "d"}},
      {"steps by chord", Strip{.tabs = {"a", "b", "c", "d"}, .active = "a", .one_shot = false, .step_commands = false,
                               .chord = true},
       2, reached, {"b", "c", "a", "d"}},
      {"leftwards", Strip{.tabs = {"a", "b", "c", "d"}, .active = "d", .one_shot = false}, 1,
       R"({"from_index":3,"group":0,"index":1,"moved":true,"ok":true,"target_index":1})", {"a", "d", "b", "c"}},
      {"beyond the last tab", Strip{.tabs = {"a", "b", "c"}, .active = "a", .one_shot = false}, 5,
       R"({"from_index":0,"group":0,"index":2,"moved":true,"ok":false,"target_index":5})", {"b", "c", "a"}},
      {"the tab closes while stepping", Strip{.tabs = {"a", "b", "c", "d"}, .active = "a", .one_shot = false,
                                              .vanish_after_steps = 1},
       3, R"({"from_index":0,"group":-1,"index":-1,"moved":true,"ok":false,"target_index":3})", {"b", "c", "d"}},
      {"nothing can move it", Strip{.tabs = {"a", "b", "c"}, .active = "a", .one_shot = false, .step_commands = false},
       2,
       R"j({"at":0,"error":"could not move the editor (extension command and chord both failed)","from":0,"ok":false,"target":2})j",
       {"a", "b", "c"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reorder(c.strip, c.strip.active, c.to).dump(), c.answer);
    EXPECT_EQ(c.strip.tabs, c.tabs);
  }
  // The chord is the one the editor binds to a step: Ctrl+Shift+PageDown rightwards; with no
  // step possible, the chord was still tried after the refused command.
  EXPECT_EQ(cases[2].strip.calls[2], "chord 34 PageDown PageDown 10");
  EXPECT_EQ(cases.back().strip.calls,
            (std::vector<std::string>{R"(moveActiveEditor [{"by":"tab","to":"position","value":3}])",
                                      "workbench.action.moveEditorRightInGroup", "chord refused"}));
}

class ReorderSettleTest : public ::testing::Test {
 protected:
  void SetUp() override { td::test::fresh_thread_cache(); }
  void TearDown() override { td::test::fresh_thread_cache(); }
  // The census the settle stores: the answer, counted.
  CensusRefreshSource census_answers(json answer) {
    return CensusRefreshSource{.cache = td::ai::process_thread_cache(), .census = [this, answer]() -> boost::asio::awaitable<json> {
                                 ++censuses_;
                                 co_return answer;
                               },
                               .census_with_intent = {}};
  }
  std::atomic<int> censuses_{0};
  td::test::TestClock clock_;  // the checks' pauses pass at once
};

// The workbench on the frame bus answers where the tab is: at the target from the given check on,
// or never (the tab is not found).
std::vector<webview::FrameEval> workbench_locating(const std::string& script, const std::string& resource,
                                                   int& made, int shows_at_check) {
  const std::string url =
      fmt::format("http://localhost:{}/?folder=/home/velk/project", base::get_runtime_ports().code_server);
  std::string value = url;
  if (script != "location.href") {
    EXPECT_EQ(script, tab_locate_pos_script(resource));
    value = shows_at_check < 0 ? "-1,-1" : fmt::format("0,{}", ++made >= shows_at_check ? 2 : 0);
  }
  return {{.origin = url.substr(0, url.find("/?")), .url = url, .value = value, .ctx = 1, .ok = true}};
}

TEST_F(ReorderSettleTest, ChecksUntilTheTabShowsAtTheTargetThenRefreshesTheCensusOnce) {
  for (const auto& [shows_at_check, checks] : std::vector<std::pair<int, int>>{{1, 1}, {3, 3}, {99, 12}}) {
    td::test::fresh_thread_cache();
    censuses_ = 0;
    const CensusRefreshSource refresh = census_answers({{"ok", true}, {"groups", json::array()}, {"check", shows_at_check}});
    int made = 0;
    test::ScriptedFrameBus frames{[&made, shows_at_check](const std::string& script) {
      return workbench_locating(script, R"(say "hi")", made, shows_at_check);
    }};
    run_on_tasks(reorder_settle(test::ScriptedFrameBus::bus(), R"(say "hi")", 2, refresh, clock_, {.pause = 0ms}));
    EXPECT_EQ(made, checks);
    EXPECT_EQ(censuses_, 1);
    const auto cached = ai_threads_cache_get(td::ai::process_thread_cache(), 60s, clock_);
    ASSERT_TRUE(cached);
    EXPECT_EQ((*cached)["check"], shows_at_check);
  }
  // A census that did not answer ok leaves the cache alone.
  td::test::fresh_thread_cache();
  censuses_ = 0;
  const CensusRefreshSource refresh = census_answers({{"ok", false}, {"error", "parked"}});
  int made = 0;
  test::ScriptedFrameBus frames{[&made](const std::string& script) { return workbench_locating(script, "r", made, -1); }};
  run_on_tasks(reorder_settle(test::ScriptedFrameBus::bus(), "r", 0, refresh, clock_, {.pause = 0ms}));
  EXPECT_EQ(censuses_, 1);
  EXPECT_FALSE(ai_threads_cache_get(td::ai::process_thread_cache(), 60s, clock_));
}

class FocusRoutesTest : public ::testing::Test {
 protected:
  // The program's pauses on the real clock: the move and its follow-up run on the shared pool. A
  // session id is looked up in the census the test scripts.
  FocusRoutes routes_{{.clock = base::system_clock(),
                       .frames = test::installed_frame_bus(),
                       .extension = process_extension_client(),
                       .census = CensusRun{[this](CensusContext, CensusLimits) -> boost::asio::awaitable<json> {
                         co_return census_answer_;
                       }}, .refresh = td::test::slot_census_refresh(), .aliases = process_sid_aliases()}};
  void SetUp() override {
    install_focus_routes(routes_);
    td::test::fresh_thread_cache();
  }
  void TearDown() override { td::test::fresh_thread_cache(); }
  json post(std::string_view path, std::optional<std::string> body) {
    const test::Reply reply = harness_.send("POST", path, std::move(body));
    EXPECT_EQ(reply.status, 200);
    return reply.json();
  }
  test::DispatchHarness harness_;
  json census_answer_{{"ok", false}, {"error", "not in this test"}};
};

TEST_F(FocusRoutesTest, RefusesRequestsThatNameNoTab) {
  const std::string missing = R"({"error":"missing 'sid', 'tid', or 'label'","ok":false})";
  for (const auto& body : {std::optional<std::string>(), std::optional<std::string>("{}"),
                           std::optional<std::string>("not json"),
                           std::optional<std::string>(R"({"tid":1,"label":"","sid":["abc"],"highlight":true})")}) {
    EXPECT_EQ(post("/ai-threads/focus", body).dump(), missing) << body.value_or("<no body>");
  }
  // A sid that no open tab carries: nothing is focused, and the answer says no more than that.
  census_answer_ =
      json{{"ok", true}, {"groups", json::array({{{"threads", json::array({{{"tid", "g0t0"}, {"sid", "other"}}})}}})}};
  EXPECT_EQ(post("/ai-threads/focus", R"({"sid":"abc","highlight":true})").dump(), R"({"ok":false})");
}

TEST_F(FocusRoutesTest, ReorderRefusesWithoutATabAnIndexOrAResource) {
  const std::string no_index = R"({"error":"missing to_index","ok":false})";
  const std::string no_tid = R"({"error":"missing tid or sid","ok":false})";
  const std::string no_identity =
      R"({"error":"this tab carries no resource identity yet; focus it once and retry","ok":false})";
  struct Case {
    std::string body, answer;
  };
  const Case cases[] = {
      {"{}", no_tid},
      {R"({"tid":3,"to_index":1})", no_tid},
      {R"({"tid":"g0t0","to_index":1.5})", no_index},
      {R"({"tid":"g0t0","to_index":-1})", no_index},
      {R"({"tid":"g0t0","to_index":"2"})", no_index},
      {R"({"tid":"g0t0"})", no_index},
      {R"({"tid":"g0t0","to_index":18446744073709551615})", no_index},
      {R"({"tid":"g0t0","to_index":1})", no_identity},  // nothing cached
  };
  for (const auto& c : cases) EXPECT_EQ(post("/ai-threads/reorder", c.body).dump(), c.answer) << c.body;

  // A cached row without a resource, and one for another tab.
  ai_threads_cache_put(td::ai::process_thread_cache(), {{"ok", true},
                        {"groups", json::array({{{"threads", json::array({{{"tid", "g0t0"}, {"res", 7}},
                                                                          {{"tid", "g0t1"}, {"res", "claude-a"}}})}}})}}, base::system_clock());
  EXPECT_EQ(post("/ai-threads/reorder", R"({"tid":"g0t0","to_index":1})").dump(), no_identity);
}

}  // namespace
}  // namespace td::ai
