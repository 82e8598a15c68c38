// The demo driver with everything it reaches scripted: the dispatch and its unknown names, the step
// record's cut, and the step tables of the highlight, clear, editor-command, activity-bar,
// welcome-page, tool-check and welcome-payoff actions.

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/demo/demo_calls.h"
#include "ai/demo/demo_driver.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "support/test_clock.h"
#include "workspace/test_runner.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai::demo {
using Driver = DemoDriver;
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

template <class T>
T run(boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(base::task_executor(), std::move(task), boost::asio::use_future);
  EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
  return future.get();
}

// Polls (under the world's lock where the caller takes it) until the test holds, at most 10 s.
template <class Test>
bool wait_until(Test test) {
  for (int i = 0; i < 1000; ++i) {
    if (test()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Evaluation {
  std::string target;
  std::optional<std::string> probe;
  std::string script;
};

// What the driver reaches, answered from the test's tables and recorded.
struct FakeWorld {
  std::mutex lock;
  std::vector<Evaluation> evaluations;
  // By the script's first words: the answer of an evaluation, or its error text.
  std::function<std::expected<webview::DemoResult, std::string>(const Evaluation&)> eval_answer =
      [](const Evaluation&) -> std::expected<webview::DemoResult, std::string> {
    return std::unexpected(std::string("frame/context not found (target=claude, candidates=[], live=0)"));
  };
  std::vector<std::string> commands;
  std::map<std::string, std::expected<std::string, std::string>> command_answers;  // missing: "OK"
  std::vector<std::string> execs;
  std::function<std::expected<std::string, std::string>(const std::string&)> exec_answer =
      [](const std::string&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("the workspace is stopped"));
  };
  json relay = json{{"ok", true}, {"detail", "workspace relay :8766 connectedClients=1"}};
  json direct = json{{"ok", false}, {"error", "not available in this build"}};
  // The welcome payoff's operations.
  json opened = json{{"ok", true}, {"opened_via", "already-open"}};
  int ensure_calls = 0;
  std::deque<json> typing;  // one answer per attempt; empty: {"ok": false}
  std::vector<std::string> typed;
  std::deque<bool> buttons;  // one answer per scan; empty: false
  int scans = 0;
  int start_auths = 0;
  std::vector<std::string> backups;

  DemoCalls calls() {
    DemoCalls c;
    c.eval = [this](base::PortConfig, std::string target, std::optional<std::string> probe,
                    std::string script) -> boost::asio::awaitable<std::expected<webview::DemoResult, std::string>> {
      std::lock_guard guard(lock);
      evaluations.push_back({target, probe, script});
      co_return eval_answer(evaluations.back());
    };
    c.command = [this](std::string command) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      std::lock_guard guard(lock);
      commands.push_back(command);
      const auto it = command_answers.find(command);
      co_return it == command_answers.end() ? std::expected<std::string, std::string>("OK") : it->second;
    };
    c.exec = [this](std::string command) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      std::lock_guard guard(lock);
      execs.push_back(command);
      co_return exec_answer(command);
    };
    c.host_url = [](std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); };
    c.check_relay = [this]() -> boost::asio::awaitable<json> { co_return relay; };
    c.check_workspace_direct = [this]() -> boost::asio::awaitable<json> { co_return direct; };
    c.ensure_open = [this]() -> boost::asio::awaitable<json> {
      ++ensure_calls;
      co_return opened;
    };
    c.type_and_submit = [this](std::string text, std::uint64_t delay) -> boost::asio::awaitable<json> {
      EXPECT_EQ(delay, 50u);
      typed.push_back(text);
      if (typing.empty()) co_return json{{"ok", false}};
      json next = typing.front();
      typing.pop_front();
      co_return next;
    };
    c.find_auth_button = [this](bool click) -> boost::asio::awaitable<json> {
      EXPECT_FALSE(click);
      ++scans;
      bool found = false;
      if (!buttons.empty()) {
        found = buttons.front();
        buttons.pop_front();
      }
      co_return json{{"ok", true}, {"button_found", found}};
    };
    c.start_auth = [this]() -> boost::asio::awaitable<json> {
      ++start_auths;
      co_return json{{"ok", true}, {"clicked", true}};
    };
    c.authorize_in_browser = [](std::uint64_t timeout_ms, bool fresh) {
      EXPECT_EQ(timeout_ms, 60000u);
      EXPECT_TRUE(fresh);
      return json{{"ok", false}, {"error", "claude_authorize_in_browser is not available on Linux"}};
    };
    c.write_backup = [this](const std::string& text) { backups.push_back(text); };
    return c;
  }
};

webview::DemoResult answered(json value, std::string frame = "ctx=7") { return {std::move(value), std::move(frame)}; }

class DemoDriver : public ::testing::Test {
 protected:
  json act(std::string action, std::string text = "who am i and what can i do here?") {
    base::PortConfig ports;
    ports.proxy = 41001;
    ports.control = 41002;
    ports.code_server = 41003;
    return run(driver_.run(ports, std::move(action), std::move(text)));
  }

  FakeWorld world_;
  // Every wait of the driver passes at once, having moved this clock on.
  td::test::TestClock clock_;
  // The Claude operations of these actions are the world's calls: the panel and chats are never reached.
  ClaudePanel panel_{{.clock = clock_, .runner = td::workspace::testing::new_test_runner(td::base::system_clock()), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()}};
  ClaudeChats chats_{{.clock = clock_, .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()}};
  Driver driver_{{.calls = world_.calls(), .clock = clock_, .panel = panel_, .chats = chats_}};
};

TEST(DemoStep, TheEvaluationFormKeepsTheFirst140CharactersAndANullFind) {
  const std::string ascii(300, 'x');
  const json step = api_step("label", "claude", std::nullopt, ascii, true, "ctx=1", "primary");
  EXPECT_EQ(step, json::parse(R"({"step":"label","endpoint":"POST /eval-in","ok":true,"detail":"ctx=1","via":"primary",
    "params":{"target":"claude","find":null,"js":")" + std::string(140, 'x') + R"("}})"));

  // Two-byte and four-byte characters: 140 of them, never half of one.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "é🙂";
  const json cut = api_step("l", "workbench", "document.body", wide, false, "", "v")["params"];
  EXPECT_EQ(cut["find"], "document.body");
  std::string expected;
  for (int i = 0; i < 70; ++i) expected += "é🙂";
  EXPECT_EQ(cut["js"], expected);
}

TEST_F(DemoDriver, UnknownNamesMakeOneErrorStep) {
  for (const std::string name : {"", "Type", " highlight-input", "highlight-input ", "welcome"}) {
    EXPECT_EQ(act(name), json({{"ok", false},
                               {"action", name},
                               {"steps", json::array({{{"step", "error"},
                                                       {"endpoint", "-"},
                                                       {"ok", false},
                                                       {"detail", "unknown action: " + name}}})}}))
        << name;
  }
  EXPECT_TRUE(world_.evaluations.empty());
  EXPECT_TRUE(world_.commands.empty());
}

TEST_F(DemoDriver, AHighlightOutlinesInItsTargetAndClearsItLater) {
  struct Case {
    const char* action;
    const char* target;
    const char* selector;
    const char* label;
  };
  const Case cases[] = {
      {"highlight-input", "claude", "[aria-label='Message input']", "highlight Claude chat input"},
      {"highlight-open", "workbench", "a[aria-label='Claude Code: Open']", "highlight Claude-Open button"},
      {"highlight-submit", "claude", "button[type='submit'][data-permission-mode]", "highlight Claude submit button"},
  };
  world_.eval_answer = [](const Evaluation&) -> std::expected<webview::DemoResult, std::string> {
    return answered(true);
  };
  for (const auto& c : cases) {
    world_.evaluations.clear();
    const json answer = act(c.action);
    EXPECT_TRUE(answer["ok"]) << c.action;
    ASSERT_EQ(answer["steps"].size(), 1u);
    const json& step = answer["steps"][0];
    const std::string probe = std::string("document.querySelector(\"") + c.selector + "\")";
    EXPECT_EQ(step["step"], c.label);
    EXPECT_EQ(step["params"]["target"], c.target);
    EXPECT_EQ(step["params"]["find"], probe);
    EXPECT_EQ(step["params"]["js"], std::string(base::utf8_prefix(demo_highlight_js(c.selector), 140)));
    EXPECT_EQ(step["detail"], "highlighted (auto-clears 5s) (ctx=7)");
    EXPECT_EQ(step["via"], "primary");
    // The later clear: the same target, no probe, the clear script.
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard guard(world_.lock);
      return world_.evaluations.size() == 2;
    })) << c.action;
    std::lock_guard guard(world_.lock);
    ASSERT_EQ(world_.evaluations.size(), 2u) << c.action;
    EXPECT_EQ(world_.evaluations[0].probe, probe);
    EXPECT_EQ(world_.evaluations[1].target, c.target);
    EXPECT_EQ(world_.evaluations[1].probe, probe);  // the frame that holds the element
    EXPECT_EQ(world_.evaluations[1].script, demo_clear_highlight_js(c.selector));
  }
}

TEST_F(DemoDriver, AHighlightThatFindsNothingFailsWithoutAClearTask) {
  const std::pair<std::expected<webview::DemoResult, std::string>, std::string> outcomes[] = {
      {std::unexpected(std::string("frame/context not found (target=claude, candidates=[], live=2)")),
       "not found (frame/context not found (target=claude, candidates=[], live=2))"},
      {answered(false, "ctx=3"), "not found (ctx=3)"},
      {answered("true", "ctx=3"), "not found (ctx=3)"},  // a text is not the value true
  };
  for (const auto& [outcome, detail] : outcomes) {
    world_.evaluations.clear();
    world_.eval_answer = [outcome](const Evaluation&) { return outcome; };
    const json answer = act("highlight-input");
    EXPECT_FALSE(answer["ok"]);
    ASSERT_EQ(answer["steps"].size(), 1u);
    EXPECT_FALSE(answer["steps"][0]["ok"]);
    EXPECT_EQ(answer["steps"][0]["detail"], detail);
    std::this_thread::sleep_for(50ms);  // a clear task would have run by now
    std::lock_guard guard(world_.lock);
    EXPECT_EQ(world_.evaluations.size(), 1u);
  }
}

TEST_F(DemoDriver, ClearsRunWhereEachElementLivesAndNeverFailTheAction) {
  // The open button is outlined in the workbench and found; the chat input is not outlined any more.
  world_.eval_answer = [](const Evaluation& e) -> std::expected<webview::DemoResult, std::string> {
    if (e.target == "workbench") return answered(true, "ctx=top");
    return answered(false, "ctx=9");
  };
  const json answer = act("clear-highlights");
  EXPECT_TRUE(answer["ok"]);
  ASSERT_EQ(answer["steps"].size(), 3u);
  const std::tuple<const char*, const char*, bool, const char*> expected[] = {
      {"[aria-label='Message input']", "claude", false, "cleared (ctx=9)"},
      {"a[aria-label='Claude Code: Open']", "workbench", true, "cleared (ctx=top)"},
      {"button[type='submit'][data-permission-mode]", "claude", false, "cleared (ctx=9)"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [selector, target, ok, detail] = expected[i];
    const json& step = answer["steps"][i];
    EXPECT_EQ(step["step"], std::string("clear highlight ") + selector);
    EXPECT_EQ(step["params"]["target"], target);
    EXPECT_EQ(step["params"]["find"], std::string("document.querySelector(\"") + selector + "\")");
    EXPECT_EQ(step["ok"], ok);
    EXPECT_EQ(step["detail"], detail);
    EXPECT_EQ(world_.evaluations[i].script, demo_clear_highlight_js(selector));
  }

  world_.evaluations.clear();
  const json one = act("clear-input-highlight");
  EXPECT_TRUE(one["ok"]);
  ASSERT_EQ(one["steps"].size(), 1u);
  EXPECT_EQ(one["steps"][0]["step"], "clear highlight [aria-label='Message input']");
}

TEST_F(DemoDriver, EditorCommandActionsRunTheirCommandsInOrder) {
  struct Case {
    const char* action;
    std::vector<std::pair<std::string, std::string>> steps;  // label, command
  };
  const Case cases[] = {
      {"close-all-editors", {{"close all editor tabs", "workbench.action.closeAllEditors"}}},
      {"close-welcome-tab", {{"close welcome/walkthrough tab", "workbench.action.closeAllEditors"}}},
      {"close-other-editors", {{"close other editor tabs", "workbench.action.closeOtherEditors"}}},
      {"merge-editor-groups", {{"close editor groups (merge into one)", "workbench.action.joinAllGroups"}}},
      {"close-bottom-panel", {{"close bottom panel", "workbench.action.closePanel"}}},
      {"close-primary-sidebar", {{"close primary sidebar (Explorer)", "workbench.action.closeSidebar"}}},
      {"close-secondary-sidebar",
       {{"close secondary sidebar (Build with Agent)", "workbench.action.closeAuxiliaryBar"}}},
      {"new-scratch-tab", {{"new scratch (untitled) tab", "workbench.action.files.newUntitledFile"}}},
      {"claude-clean-layout",
       {{"close primary sidebar (Explorer)", "workbench.action.closeSidebar"},
        {"close secondary sidebar (Build with Agent)", "workbench.action.closeAuxiliaryBar"}}},
  };
  for (const auto& c : cases) {
    world_.commands.clear();
    const json answer = act(c.action);
    EXPECT_TRUE(answer["ok"]) << c.action;
    ASSERT_EQ(answer["steps"].size(), c.steps.size()) << c.action;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(answer["steps"][i], json({{"step", c.steps[i].first},
                                          {"endpoint", "vscode_command (:8821)"},
                                          {"params", {{"command", c.steps[i].second}}},
                                          {"ok", true},
                                          {"detail", "OK"},
                                          {"via", "velk-vscode :8821 (activity bar untouched)"}}));
      EXPECT_EQ(world_.commands[i], c.steps[i].second);
    }
  }
}

TEST_F(DemoDriver, AFailingEditorCommandFailsTheActionButTheOthersStillRun) {
  world_.command_answers["workbench.action.closeAuxiliaryBar"] =
      std::unexpected("velk-vscode did not answer /command within 10s " + std::string(200, '.'));
  world_.command_answers["workbench.action.closeSidebar"] = std::string(130, 'a') + "é";
  const json answer = act("claude-clean-layout");
  EXPECT_FALSE(answer["ok"]);
  ASSERT_EQ(answer["steps"].size(), 2u);
  EXPECT_TRUE(answer["steps"][0]["ok"]);
  EXPECT_EQ(answer["steps"][0]["detail"], std::string(120, 'a'));
  EXPECT_FALSE(answer["steps"][1]["ok"]);
  EXPECT_EQ(answer["steps"][1]["detail"].get<std::string>().size(), 120u);
}

TEST_F(DemoDriver, TheActivityBarWritesThePinsThenReloadsTheEditorFrames) {
  struct Case {
    const char* action;
    json state_answer;  // the state script's answer value
    bool ok;
    const char* label;
    std::string detail;
  };
  const Case cases[] = {
      {"hide-activitybar", R"({"wrote":true,"changed":["workbench.view.scm"],"pinned":false})", true,
       "hide Search/SCM/Run&Debug via pinnedViewlets2",
       R"({"changed":["workbench.view.scm"],"pinned":false,"wrote":true} (ctx=top))"},
      {"show-activitybar", R"({"err":"no pinnedViewlets2"})", false, "restore Search/SCM/Run&Debug via pinnedViewlets2",
       R"({"err":"no pinnedViewlets2"} (ctx=top))"},
      {"show-activitybar", R"({"wrote":false,"changed":[],"pinned":true})", false,
       "restore Search/SCM/Run&Debug via pinnedViewlets2", R"({"changed":[],"pinned":true,"wrote":false} (ctx=top))"},
      {"show-activitybar", "not json", false, "restore Search/SCM/Run&Debug via pinnedViewlets2", "null (ctx=top)"},
      {"hide-activitybar", json{{"wrote", true}}, false, "hide Search/SCM/Run&Debug via pinnedViewlets2",
       "null (ctx=top)"},  // an object instead of its text
  };
  for (const auto& c : cases) {
    world_.evaluations.clear();
    const json state = c.state_answer;
    world_.eval_answer = [state](const Evaluation& e) -> std::expected<webview::DemoResult, std::string> {
      if (e.target == "shell") return answered(2, "ctx=1");
      return answered(state, "ctx=top");
    };
    const json answer = act(c.action);
    EXPECT_EQ(answer["ok"], c.ok) << c.action << " " << c.state_answer;
    ASSERT_EQ(answer["steps"].size(), 2u);
    const json& write = answer["steps"][0];
    EXPECT_EQ(write["step"], c.label);
    EXPECT_EQ(write["ok"], c.ok);
    EXPECT_EQ(write["detail"], c.detail);
    EXPECT_EQ(write["params"]["find"], "(typeof indexedDB !== 'undefined')");
    EXPECT_EQ(write["via"], "indexedDB inject: workbench.activity.pinnedViewlets2");
    const bool pinned = std::string(c.action) == "show-activitybar";
    EXPECT_EQ(world_.evaluations[0].script, demo_pinned_views_js(pinned));
    EXPECT_EQ(answer["steps"][1], json({{"step", "reload workbench (apply state)"},
                                        {"endpoint", "POST /eval-in"},
                                        {"params",
                                         {{"target", "shell"},
                                          {"find", nullptr},
                                          {"js", base::utf8_prefix(demo_reload_workbench_js(41003), 140)}}},
                                        {"ok", true},
                                        {"detail", "reloaded 2 iframe(s) (ctx=1)"},
                                        {"via", "iframe.src reload"}}));
  }

  // Neither frame answers: both steps say why, and the reload step still counts as done.
  world_.eval_answer = [](const Evaluation& e) -> std::expected<webview::DemoResult, std::string> {
    return std::unexpected("frame/context not found (target=" + e.target + ")");
  };
  const json lost = act("hide-activitybar");
  EXPECT_FALSE(lost["ok"]);
  EXPECT_EQ(lost["steps"][0]["detail"], "null (frame/context not found (target=workbench))");
  EXPECT_TRUE(lost["steps"][1]["ok"]);
  EXPECT_EQ(lost["steps"][1]["detail"], "reloaded null iframe(s) (frame/context not found (target=shell))");
}

TEST_F(DemoDriver, TheWelcomePageOpensThroughTheWorkspaceTool) {
  const std::string url = "http://127.0.0.1:41002/welcome.html?control=41002";
  const std::string command =
      "VELK_FERRIN_URL=http://127.0.0.1:41001 velk-cli tessaren webview open-or-refresh --name Welcome --url '" + url +
      "' --panel-id desktop-pane-right --display-icon mdi:hand-wave 2>&1 | tail -3";
  const std::tuple<std::expected<std::string, std::string>, bool, std::string> cases[] = {
      {std::string("  opened Welcome (panel desktop-pane-right)\n"), true, "opened Welcome (panel desktop-pane-right)"},
      {std::string("ERROR: no frontend connected\n"), false, "ERROR: no frontend connected"},
      {std::string(" \n\t"), false, ""},
      {std::unexpected(std::string("exit 1: boom")), false, ""},
  };
  for (const auto& [output, ok, detail] : cases) {
    world_.execs.clear();
    world_.exec_answer = [output](const std::string&) { return output; };
    const json answer = act("open-welcome");
    EXPECT_EQ(answer["ok"], ok) << detail;
    ASSERT_EQ(world_.execs, std::vector<std::string>{command});
    EXPECT_EQ(answer["steps"], json::array({{{"step", "open Welcome page in a new webview (desktop-pane-right)"},
                                             {"endpoint", "wsl_exec: velk-cli tessaren webview open-or-refresh"},
                                             {"params", {{"url", url}, {"panel-id", "desktop-pane-right"}}},
                                             {"ok", ok},
                                             {"detail", detail},
                                             {"via", "Velk-Workspace"}}}));
  }
}

TEST_F(DemoDriver, TheToolCheckReadsTheUserAndTheTabs) {
  const std::string user_command =
      "VELK_FERRIN_URL=http://127.0.0.1:41001 timeout 15 velk-cli ferrin user get 2>&1 | head -4";
  const std::string tabs_command = "VELK_TESSAREN_URL=http://127.0.0.1:41001 VELK_FERRIN_URL=http://127.0.0.1:41001 "
                                   "timeout 15 velk-cli tessaren workspace tabs 2>&1 | head -6";
  struct Case {
    const char* what;
    std::expected<std::string, std::string> user;
    std::expected<std::string, std::string> tabs;
    bool user_ok;
    bool tabs_ok;
  };
  const Case cases[] = {
      {"both answer", std::string("{\"email\":\"a@b.c\"}\n"), std::string("{\"tabs\":[]}"), true, true},
      {"401 anywhere", std::string("{\"email\":\"a@b.c\",\"note\":\"retry after 401\"}"),
       std::string("{\"panelId\":\"x\"}"), false, true},
      {"unauthorized in any case", std::string("UnAuthorized user"), std::string("panelType: webview"), false, true},
      {"an error member", std::string("{\"error\":\"nope\"}"), std::string("TABS"), false, false},
      {"refused, timed out", std::string("connect: connection refused"), std::string("panelid"), false, false},
      {"the workspace is stopped", std::unexpected(std::string("workspace stopped")),
       std::unexpected(std::string("workspace stopped")), false, false},
  };
  for (const auto& c : cases) {
    world_.execs.clear();
    world_.exec_answer = [&c, &user_command](const std::string& command) {
      return command == user_command ? c.user : c.tabs;
    };
    const json answer = act("test-velk-cli");
    EXPECT_EQ(answer["ok"], c.user_ok && c.tabs_ok) << c.what;
    EXPECT_EQ(world_.execs, (std::vector<std::string>{user_command, tabs_command}));
    ASSERT_EQ(answer["steps"].size(), 2u);
    const json& user = answer["steps"][0];
    const json& tabs = answer["steps"][1];
    EXPECT_EQ(user["step"], "velk-cli ferrin user get (api-key + proxy)");
    EXPECT_EQ(user["params"], json({{"VELK_FERRIN_URL", "http://127.0.0.1:41001"}}));
    EXPECT_EQ(user["ok"], c.user_ok) << c.what;
    EXPECT_EQ(user["detail"], c.user ? std::string(base::trim(*c.user)) : std::string());
    EXPECT_EQ(tabs["step"], "velk-cli tessaren workspace tabs (proxy → SSE → frontend)");
    EXPECT_EQ(tabs["params"], json::object());
    EXPECT_EQ(tabs["ok"], c.tabs_ok) << c.what;
    EXPECT_EQ(tabs["via"], "Velk-Workspace");
  }
}

TEST_F(DemoDriver, TheBridgeChecksPassOnTheirVerdicts) {
  const json relay = act("test-velk-relay");
  EXPECT_EQ(relay, json({{"ok", true},
                         {"action", "test-velk-relay"},
                         {"steps",
                          {{{"step", "VB → workspace relay (:8766 connectedClients)"},
                            {"endpoint", "GET /vd/relay"},
                            {"params", json::object()},
                            {"ok", true},
                            {"detail", "workspace relay :8766 connectedClients=1"},
                            {"via", "vd::check_relay"}}}}}));
  // A verdict without a detail text, and an "ok" that is not the value true.
  const json direct = act("test-velk-bridge-cli");
  EXPECT_FALSE(direct["ok"]);
  EXPECT_EQ(direct["steps"][0]["step"], "workspace velk-bridge CLI → VB reachable");
  EXPECT_EQ(direct["steps"][0]["endpoint"], "GET /vd/workspace-direct");
  EXPECT_EQ(direct["steps"][0]["detail"], "");
  EXPECT_EQ(direct["steps"][0]["via"], "vd::check_workspace_direct");
  world_.relay = json{{"ok", "true"}, {"detail", 3}};
  EXPECT_FALSE(act("test-velk-relay")["steps"][0]["ok"]);
}

// ---- the welcome payoff ----

std::vector<std::string> labels(const json& answer) {
  std::vector<std::string> out;
  for (const auto& step : answer["steps"]) out.push_back(step["step"]);
  return out;
}

TEST_F(DemoDriver, WelcomePayoffDeliversToASignedInPanelAtTheFirstAttempt) {
  world_.typing = {json{{"ok", true}}};
  const json answer = act("welcome-payoff", "hello there ");
  EXPECT_TRUE(answer["ok"]);
  EXPECT_EQ(world_.typed, std::vector<std::string>{"hello there "});  // used untrimmed
  EXPECT_EQ(answer["steps"], json::parse(R"x([
    {"step":"ensure Claude open","endpoint":"claude_ensure_open()","params":{},"ok":true,"detail":"opened_via=already-open","via":"3-tier"},
    {"step":"round 1: type + submit \"hello there \" (1 attempt)","endpoint":"claude_type_and_submit",
     "params":{"message":"hello there ","delay_ms":50},"ok":true,"detail":"submitted","via":"per-char + retry"},
    {"step":"no sign-in button: submitted to an AUTHENTICATED Claude","endpoint":"claude_find_auth_button",
     "params":{"click":false},"ok":true,"via":"scan"},
    {"step":"welcome payoff result","endpoint":"-","ok":true,"detail":"first message delivered to an authenticated Claude","via":"-"}
  ])x"));
  EXPECT_EQ(world_.scans, 1);  // only the look after the round
  EXPECT_EQ(world_.start_auths, 0);
}

TEST_F(DemoDriver, WelcomePayoffRetriesAndCountsItsAttempts) {
  // A blank text takes the default without a question mark; the third attempt goes in.
  world_.opened = json{{"ok", false}, {"error", "Claude panel not confirmed open after all tiers"}};
  world_.typing = {json{{"ok", false}, {"error", "no compose box"}}, json{{"ok", false}}, json{{"ok", true}}};
  const json answer = act("welcome-payoff", "  \n");
  EXPECT_TRUE(answer["ok"]);  // a failed first open does not fail the run
  EXPECT_EQ(answer["steps"][0]["ok"], false);
  EXPECT_EQ(answer["steps"][0]["detail"], "opened_via=?");
  EXPECT_EQ(answer["steps"][1]["step"], "round 1: type + submit \"who am i and what can i do here\" (3 attempts)");
  EXPECT_EQ(world_.typed.size(), 3u);
  EXPECT_EQ(world_.scans, 3);
}

TEST_F(DemoDriver, WelcomePayoffGivesUpAfterFifteenAttemptsWithoutAButton) {
  world_.typing.assign(15, json{{"ok", false}, {"error", std::string(150, 'e')}});
  const json answer = act("welcome-payoff", "hi");
  EXPECT_FALSE(answer["ok"]);
  EXPECT_EQ(world_.typed.size(), 15u);
  ASSERT_EQ(answer["steps"].size(), 4u);
  EXPECT_EQ(answer["steps"][1]["step"], "round 1: type + submit \"hi\" (15 attempts)");
  EXPECT_EQ(answer["steps"][1]["ok"], false);
  EXPECT_EQ(answer["steps"][1]["detail"], std::string(120, 'e'));
  EXPECT_EQ(answer["steps"][2]["ok"], false);
  EXPECT_EQ(answer["steps"][3], json({{"step", "welcome payoff result"}, {"endpoint", "-"}, {"ok", false},
                                      {"detail", "message NOT delivered (see steps above)"}, {"via", "-"}}));
}

TEST_F(DemoDriver, WelcomePayoffSignsInAndSendsAgain) {
  // Expired: the first attempt fails and the sign-in button shows; the credentials appear at the
  // second check; round 2 delivers.
  world_.typing = {json{{"ok", false}}, json{{"ok", true}}};
  world_.buttons = {true, false};
  int checks = 0;
  world_.exec_answer = [&checks](const std::string& command) -> std::expected<std::string, std::string> {
    if (command.starts_with("test -s")) return ++checks < 2 ? std::string("NO\n") : std::string("YES\n");
    if (command == "cat /home/velk/.claude/.credentials.json 2>/dev/null")
      return std::string("  {\"claudeAiOauth\":{\"accessToken\":\"sk-secret\"}}\n");
    return std::unexpected(std::string("unexpected"));
  };
  const json answer = act("welcome-payoff", "hi");
  EXPECT_TRUE(answer["ok"]);
  EXPECT_EQ(labels(answer), (std::vector<std::string>{
                                "ensure Claude open",
                                "round 1: type + submit \"hi\" (1 attempt)",
                                "submit revealed EXPIRED creds → 'Claude.ai Subscription' shown → driving sign-in",
                                "auto-click the browser Authorize button",
                                "wait for browser Authorize (creds file appears) + back up fresh creds",
                                "round 2: type + submit \"hi\" (1 attempt)",
                                "no sign-in button: submitted to an AUTHENTICATED Claude",
                                "welcome payoff result",
                            }));
  EXPECT_EQ(answer["steps"][1]["detail"], "no input: sign-in screen detected");
  EXPECT_EQ(answer["steps"][2], json::parse(R"({"step":"submit revealed EXPIRED creds → 'Claude.ai Subscription' shown → driving sign-in",
    "endpoint":"claude_start_auth","params":{},"ok":true,"detail":"a browser opens: auto-clicking Authorize","via":"OAuth"})"));
  EXPECT_EQ(answer["steps"][3], json::parse(R"({"step":"auto-click the browser Authorize button",
    "endpoint":"claude_authorize_in_browser","params":{"fresh":true,"timeout_ms":60000},"ok":false,
    "detail":"clicked_xy=- window=? blob_px=0","via":"fresh window + native capture + SendInput"})"));
  EXPECT_EQ(answer["steps"][4]["ok"], true);
  EXPECT_EQ(answer["steps"][4]["detail"], "SIGNED IN + creds backed up");
  EXPECT_EQ(world_.start_auths, 1);
  EXPECT_EQ(world_.ensure_calls, 2);
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(world_.backups, std::vector<std::string>{R"({"claudeAiOauth":{"accessToken":"sk-secret"}})"});
  // No step carries the credentials.
  EXPECT_EQ(answer.dump().find("sk-secret"), std::string::npos);
}

TEST_F(DemoDriver, WelcomePayoffStopsWhenTheSignInNeverCompletes) {
  world_.buttons = {true};
  world_.exec_answer = [](const std::string&) -> std::expected<std::string, std::string> {
    return std::string("NO\n");
  };
  const json answer = act("welcome-payoff", "hi");
  EXPECT_FALSE(answer["ok"]);
  EXPECT_EQ(world_.execs.size(), 48u);
  EXPECT_EQ(world_.typed.size(), 1u);  // no second round
  ASSERT_EQ(answer["steps"].size(), 6u);
  EXPECT_EQ(answer["steps"][4]["ok"], false);
  EXPECT_EQ(answer["steps"][4]["detail"], "not completed in ~4min");
  EXPECT_EQ(answer["steps"][5]["detail"], "message NOT delivered (see steps above)");
  EXPECT_TRUE(world_.backups.empty());
}

TEST_F(DemoDriver, WelcomePayoffStopsWhenStillSignedOutAfterSigningIn) {
  // The button shows in both rounds; unreadable credentials still count as a finished sign-in.
  world_.buttons = {true, true};
  world_.exec_answer = [](const std::string& command) -> std::expected<std::string, std::string> {
    if (command.starts_with("test -s")) return std::string("YES\n");
    return std::string("{}");  // too short to keep
  };
  const json answer = act("welcome-payoff", "hi");
  EXPECT_FALSE(answer["ok"]);
  const auto names = labels(answer);
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(names[5], "round 2: type + submit \"hi\" (1 attempt)");
  EXPECT_EQ(answer["steps"][6], json({{"step", "still on sign-in screen after signing in once, stopping"},
                                      {"ok", false},
                                      {"via", "-"}}));
  EXPECT_EQ(names[7], "welcome payoff result");
  EXPECT_EQ(world_.start_auths, 1);
  EXPECT_TRUE(world_.backups.empty());
}

}  // namespace
}  // namespace td::ai::demo
