// The demo driver against the editor rig: the outlines on the real Claude panel and on the
// workbench's open button and their removal, editor commands through the real extension, the
// welcome page and the tool check through the workspace's own tool, and the welcome payoff's first
// message into a signed-in panel and into one it signs in on the way.

#include <future>
#include <mutex>
#include <vector>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/demo/demo_calls.h"
#include "ai/demo/demo_driver.h"
#include "base/clock.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "rig/editor_rig.h"
#include "rig/long_promises.h"
#include "webview/webview_test_support.h"
#include "core/workspace/exec/vscode_commands.h"
#include "workspace/test_runner.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai::demo {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

// The welcome payoff types its message into the panel in one page promise of a second or more.
[[maybe_unused]] const bool kDemoRigRegistered = test::use_long_page_promises();

// The composer's and the send button's outline in the Claude panel: "<composer>|<send>".
constexpr const char* kOutlines =
    "(function(){var b=document.querySelector('[data-rig-composer]');var s=document.querySelector('[data-rig-send]');"
    "if(!b||!s)return '';return b.style.outlineWidth+'|'+s.style.outlineWidth;})()";

class DemoRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
  }
  static EditorRig& rig() { return EditorRig::shared(); }

  // The driver the next actions run with: the program's own calls (with the test's changes), on
  // the real clock, since the rig's pages and extension take their own time.
  void drive(DemoDriver::Options options, std::function<void(DemoCalls&)> change = {}) {
    DemoCalls calls = program_demo_calls(panel_);
    if (change) change(calls);
    driver_.emplace(DemoDriver::Boundaries{.calls = std::move(calls),
                                           .clock = base::system_clock(),
                                           .panel = panel_,
                                           .chats = chats_},
                    options);
  }

  json act(const std::string& action, const std::string& text = "who am i and what can i do here?") {
    if (!driver_) drive({});
    auto future = boost::asio::co_spawn(base::task_executor(),
                                        driver_->run(base::get_runtime_ports(), action, text), boost::asio::use_future);
    EXPECT_TRUE(rig().wait_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 120s)) << action;
    return future.get();
  }

  // Empty when no frame shows the composer.
  static std::string outlines_now() {
    std::string found;
    for (const auto& frame : rig().eval_all_frames(kOutlines)) {
      if (frame.ok && !frame.value.empty()) found = frame.value;
    }
    return found;
  }

  static std::string outlines() {
    std::string found;
    rig().wait_until([&] { return !(found = outlines_now()).empty(); }, 30s);
    return found;
  }

  // Waits until the Claude panel shows its composer.
  static void wait_for_composer() {
    ASSERT_TRUE(rig().wait_until([] { return !outlines_now().empty(); }, 30s));
  }
  // Whether the panel told its extension it sent `text`. It does so after the submit that the
  // demo saw land, so this waits a while for the record before saying no.
  static bool claude_sent(const std::string& text) {
    return rig().wait_until(
        [&] {
          for (const auto& line : rig().state_log("claude-sent.jsonl")) {
            if (line.dump().find(text) != std::string::npos) return true;
          }
          return false;
        },
        10s);
  }

  ClaudePanel panel_{{.clock = base::system_clock(),
                      .runner = td::workspace::testing::new_test_runner(td::base::system_clock()), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()}};
  ClaudeChats chats_{{.clock = base::system_clock(), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()}};
  std::optional<DemoDriver> driver_;
};

TEST_F(DemoRigTest, OutlinesOnTheClaudePanelAndTheirClear) {
  drive({.highlight_clear = 120s});
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  wait_for_composer();
  for (const char* action : {"highlight-input", "highlight-submit"}) {
    const json answer = act(action);
    EXPECT_TRUE(answer["ok"]) << answer.dump();
  }
  EXPECT_EQ(outlines(), "3px|3px");

  const json cleared = act("clear-highlights");
  EXPECT_TRUE(cleared["ok"]) << cleared.dump();
  ASSERT_EQ(cleared["steps"].size(), 3u);
  EXPECT_TRUE(cleared["steps"][0]["ok"]) << cleared.dump();
  EXPECT_TRUE(cleared["steps"][2]["ok"]) << cleared.dump();
  EXPECT_EQ(outlines(), "|");

  // A panel without a composer: nothing to outline.
  rig().set_agent_state("claude", {{"screen", "signin"}});
  ASSERT_TRUE(rig().wait_until([] { return outlines_now().empty(); }, 30s));
  const json missing = act("highlight-input");
  EXPECT_FALSE(missing["ok"]);
  EXPECT_TRUE(missing["steps"][0]["detail"].get<std::string>().starts_with("not found (")) << missing.dump();
}

TEST_F(DemoRigTest, EditorCommandsGoThroughTheExtension) {
  const auto labels = [] {
    std::vector<std::string> out;
    if (auto tabs = rig().tabs()) {
      for (const auto& tab : *tabs) out.push_back(tab.value("label", ""));
    }
    return out;
  };
  const json scratch = act("new-scratch-tab");
  EXPECT_TRUE(scratch["ok"]) << scratch.dump();
  EXPECT_EQ(scratch["steps"][0]["step"], "new scratch (untitled) tab");
  EXPECT_TRUE(rig().wait_until(
      [&] {
        const auto now = labels();
        return now.size() == 1 && now[0].starts_with("Untitled");
      },
      30s));
  const json closed = act("close-all-editors");
  EXPECT_TRUE(closed["ok"]) << closed.dump();
  EXPECT_TRUE(rig().wait_until([&] { return labels().empty(); }, 30s));
  const json layout = act("claude-clean-layout");
  EXPECT_TRUE(layout["ok"]) << layout.dump();
  EXPECT_EQ(layout["steps"].size(), 2u);
}

TEST_F(DemoRigTest, TheWelcomePageOpensThroughTheWorkspacesTool) {
  rig().set_cli_answers("velk-cli", {{"answers",
                                      {{{"args_prefix", {"tessaren", "webview", "open-or-refresh"}},
                                        {"stdout", "opened Welcome in desktop-pane-right\n"}}}}});
  const json answer = act("open-welcome");
  EXPECT_TRUE(answer["ok"]) << answer.dump();
  EXPECT_EQ(answer["steps"][0]["detail"], "opened Welcome in desktop-pane-right");
  const auto control = base::get_runtime_ports().control;
  const std::string url = "http://127.0.0.1:" + std::to_string(control) + "/welcome.html?control=" +
                          std::to_string(control);
  bool called = false;
  for (const auto& call : rig().state_log("cli/calls.jsonl")) {
    if (call.value("tool", "") == "velk-cli" &&
        call.value("args", json::array()) ==
            json::array({"tessaren", "webview", "open-or-refresh", "--name", "Welcome", "--url", url, "--panel-id",
                         "desktop-pane-right", "--display-icon", "mdi:hand-wave"})) {
      called = true;
    }
  }
  EXPECT_TRUE(called);
}

TEST_F(DemoRigTest, TheToolCheckReadsTheWorkspacesToolOutput) {
  rig().set_cli_answers("velk-cli", {{"answers",
                                      {{{"args", {"ferrin", "user", "get"}}, {"stdout", "{\"email\": \"a@b.c\"}\n"}},
                                       {{"args", {"tessaren", "workspace", "tabs"}},
                                        {"stdout", "{\"tabs\": [{\"panelId\": \"p1\"}]}\n"}}}}});
  json answer = act("test-velk-cli");
  EXPECT_TRUE(answer["ok"]) << answer.dump();
  EXPECT_EQ(answer["steps"][0]["detail"], "{\"email\": \"a@b.c\"}");

  // The cloud refuses the key: the first check fails on the status in the output.
  rig().set_cli_answers("velk-cli", {{"answers",
                                      {{{"args", {"ferrin", "user", "get"}},
                                        {"stdout", "HTTP 401 Unauthorized\n"},
                                        {"exit", 1}}}}});
  answer = act("test-velk-cli");
  EXPECT_FALSE(answer["ok"]);
  EXPECT_FALSE(answer["steps"][0]["ok"]);
  EXPECT_EQ(answer["steps"][0]["detail"], "HTTP 401 Unauthorized");
  EXPECT_FALSE(answer["steps"][1]["ok"]);
}

TEST_F(DemoRigTest, TheWelcomePayoffDeliversItsFirstMessageToASignedInPanel) {
  drive({.button_recheck = 500ms});
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  wait_for_composer();
  const json answer = act("welcome-payoff", "hello from the demo");
  EXPECT_TRUE(answer["ok"]) << answer.dump();
  ASSERT_EQ(answer["steps"].size(), 4u) << answer.dump();
  // A busy machine may need a second attempt before the panel takes the typing; that is the retry's job.
  const std::string round = answer["steps"][1]["step"];
  EXPECT_TRUE(round.starts_with("round 1: type + submit \"hello from the demo\" (")) << round;
  EXPECT_EQ(answer["steps"][1]["detail"], "submitted");
  EXPECT_EQ(answer["steps"][2]["step"], "no sign-in button: submitted to an AUTHENTICATED Claude");
  EXPECT_TRUE(claude_sent("hello from the demo"));
}

TEST_F(DemoRigTest, TheOpenButtonIsOutlinedInTheWorkbench) {
  drive({.highlight_clear = 120s});
  // The button sits in an editor's title bar: a scratch tab shows one.
  ASSERT_TRUE(act("new-scratch-tab")["ok"]);
  constexpr const char* kOpenOutline =
      "(function(){var a=document.querySelector(\"a[aria-label='Claude Code: Open']\");"
      "return a?'['+a.style.outlineWidth+']':'';})()";
  ASSERT_TRUE(rig().wait_until([&] { return rig().eval_workbench(kOpenOutline).value_or("").starts_with("["); }, 30s));
  const json answer = act("highlight-open");
  EXPECT_TRUE(answer["ok"]) << answer.dump();
  EXPECT_EQ(rig().eval_workbench(kOpenOutline).value_or(""), "[3px]");
  const json cleared = act("clear-highlights");
  EXPECT_TRUE(cleared["steps"][1]["ok"]) << cleared.dump();
  EXPECT_EQ(rig().eval_workbench(kOpenOutline).value_or(""), "[]");
}

TEST_F(DemoRigTest, TheWelcomePayoffSignsASignedOutPanelInAndSendsAgain) {
  // The person's part happens in the browser: here the credentials check finds the file at its
  // third look, and the extension starts over with the chat (the stand-in's page stays on its
  // browser hand-off, so its tab is closed and the run's reopening shows the chat).
  std::mutex lock;
  int checks = 0;
  std::vector<std::string> backups;
  const DemoDriver::Options options{.attempt_pause = 500ms,
                                    .button_recheck = 500ms,
                                    .credentials_poll = 1s,  // the panel presses its button 800 ms after the scan answers
                                    .after_signin = 500ms};
  drive(options, [&](DemoCalls& c) {
    c.exec = [&](std::string command) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
      if (command.starts_with("test -s")) {
        int check = 0;
        {
          std::lock_guard guard(lock);
          check = ++checks;
        }
        if (check < 3) co_return std::string("NO\n");
        rig().set_agent_state("claude", {{"screen", "chat"}});
        auto close = [] { return workspace::vscode_command("workbench.action.closeAllEditors").has_value(); };
        (void)co_await base::post_blocking("close editors", std::move(close));
        co_return std::string("YES\n");
      }
      co_return std::string("{\"claudeAiOauth\": {\"expiresAt\": 1}}\n");
    };
    c.write_backup = [&](const std::string& text) {
      std::lock_guard guard(lock);
      backups.push_back(text);
    };
  });
  rig().set_agent_state("claude", {{"screen", "signin-buttons"}});
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  const json answer = act("welcome-payoff", "hello after sign-in");
  EXPECT_TRUE(answer["ok"]) << answer.dump();
  std::vector<std::string> steps;
  for (const auto& step : answer["steps"]) steps.push_back(step["step"]);
  ASSERT_GE(steps.size(), 8u) << answer.dump();
  EXPECT_EQ(answer["steps"][1]["detail"], "no input: sign-in screen detected") << answer.dump();
  EXPECT_EQ(steps[2], "submit revealed EXPIRED creds → 'Claude.ai Subscription' shown → driving sign-in");
  EXPECT_EQ(steps[steps.size() - 2], "no sign-in button: submitted to an AUTHENTICATED Claude");
  EXPECT_EQ(steps.back(), "welcome payoff result");
  // The panel's sign-in button was pressed once (its record comes before the send's).
  EXPECT_TRUE(claude_sent("hello after sign-in"));
  int clicks = 0;
  for (const auto& line : rig().state_log("claude-sent.jsonl")) {
    if (line.value("type", "") == "click" && line.value("what", "") == "subscription") ++clicks;
  }
  EXPECT_EQ(clicks, 1);
  std::lock_guard guard(lock);
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(backups, std::vector<std::string>{"{\"claudeAiOauth\": {\"expiresAt\": 1}}"});
}

}  // namespace
}  // namespace td::ai::demo
