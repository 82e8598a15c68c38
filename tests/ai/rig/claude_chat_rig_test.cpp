// The new chat with its first message and Remote Control against the editor rig, over the
// control routes: with a Claude conversation open in each of two groups, the new conversation
// alone gets the message; Remote Control asked for twice sends its toggling command once, and
// turning it off sends it once more.

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_chat_routes.h"
#include "ai/claude/claude_panel.h"
#include "ai/demo/demo_calls.h"
#include "ai/demo/demo_driver.h"
#include "base/port_config.h"
#include "control/dispatch_harness.h"
#include "rig/editor_rig.h"
#include "rig/long_promises.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "support/installed_frame_bus.h"
#include "workspace/test_runner.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

// The instant write settles inside one page promise for longer than the test shell's short bus
// clock allows: the shell starts here, before the rig attaches its view, with the program's limit.
[[maybe_unused]] const bool kClaudeChatRigRegistered = test::use_long_page_promises();

// Every chat composer's text, "" for frames without one.
constexpr const char* kComposer =
    "(function(){var b=document.querySelector('[data-rig-composer]');if(!b)return '';"
    "return JSON.stringify({text:b.textContent});})()";

class ClaudeChatRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    install_claude_chat_routes(chats_);
  }
  static EditorRig& rig() { return EditorRig::shared(); }
  // The routes' owner with the program's waits, on the machine's clock.
  ClaudeChats chats_{{.clock = base::system_clock(), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()}};
  // The demo's driver, whose panel's frames its page actions run in, as the program's.
  ClaudePanel panel_{{.clock = base::system_clock(),
                      .runner = td::workspace::testing::new_test_runner(td::base::system_clock()),
                      .frames = td::test::installed_frame_bus(),
                      .extension = td::ai::process_extension_client()}};
  demo::DemoDriver driver_{{.calls = {}, .clock = base::system_clock(), .panel = panel_, .chats = chats_}};

  json post(const std::string& path, const json& body) {
    auto future = std::async(std::launch::async, [this, path, text = body.dump()] { return harness_.post(path, text); });
    rig().wait_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 120s);
    const test::Reply reply = future.get();
    EXPECT_EQ(reply.status, 200);
    json answer = reply.json();
    if (answer.is_object()) answer.erase("_safety");
    return answer;
  }

  // The prompts the Claude panels sent, as (panel ordinal, text).
  static std::vector<std::pair<int, std::string>> sent() {
    std::vector<std::pair<int, std::string>> out;
    for (const json& line : rig().state_log("claude-sent.jsonl")) {
      if (line.value("type", "") == "send") out.emplace_back(line.value("panel", 0), line.value("text", ""));
    }
    return out;
  }

  static std::vector<std::string> composer_texts(std::size_t count) {
    std::vector<std::string> texts;
    rig().wait_until(
        [&] {
          texts.clear();
          for (const auto& frame : rig().eval_all_frames(kComposer)) {
            if (!frame.ok || frame.value.empty()) continue;
            const json value = json::parse(frame.value, nullptr, false);
            if (value.is_object()) texts.push_back(value.value("text", ""));
          }
          return texts.size() >= count;
        },
        30s);
    return texts;
  }

  test::DispatchHarness harness_{nullptr, rig().control_access()};
};

TEST_F(ClaudeChatRigTest, NewChatAndSendTypesOnlyIntoTheNewConversation) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 1));
  ASSERT_EQ(composer_texts(2).size(), 2u);

  json answer = post("/claude/new-chat-and-send", {{"text", "first words of a new chat"}, {"typed", false}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["error"], nullptr);
  ASSERT_EQ(answer["steps"].size(), 2u) << answer.dump();
  EXPECT_EQ(answer["steps"][0]["ok"], true);
  EXPECT_EQ(answer["steps"][1]["step"], "type + send the message");
  EXPECT_EQ(answer["steps"][1]["detail"], "mode=instant submitted=true");

  // The third panel (the new one) sent it, and no other panel sent or holds anything.
  ASSERT_TRUE(rig().wait_until([] { return !sent().empty(); }, 20s));
  EXPECT_EQ(sent(), (std::vector<std::pair<int, std::string>>{{3, "first words of a new chat"}}));
  for (const auto& text : composer_texts(2)) EXPECT_EQ(text, "");
  const auto commands = rig().state_log("claude-commands.jsonl");
  int new_conversations = 0;
  for (const json& line : commands) new_conversations += line.value("command", "") == "claude-vscode.newConversation";
  EXPECT_EQ(new_conversations, 1);
}

TEST_F(ClaudeChatRigTest, RemoteControlIsToggledOnlyWhenItDiffers) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  ASSERT_EQ(composer_texts(1).size(), 1u);
  const auto commands_sent = [] {
    int n = 0;
    for (const auto& [panel, text] : sent()) n += text.starts_with("/remote-control");
    return n;
  };

  json on = post("/claude/remote-control", json::object());
  EXPECT_EQ(on["ok"], true) << on.dump();
  EXPECT_EQ(on["toggled"], true);
  EXPECT_EQ(on["rc_active"], true) << on.dump();
  ASSERT_TRUE(on["remote_control_url"].is_string()) << on.dump();
  const std::string link = on["remote_control_url"];
  EXPECT_TRUE(link.starts_with("https://claude.ai/code/session_")) << link;
  EXPECT_EQ(commands_sent(), 1);

  // Asked again: read, not toggled, the same link.
  json again = post("/claude/remote-control", {{"name", "ignored while on"}});
  EXPECT_EQ(again.value("already_in_desired_state", false), true) << again.dump();
  EXPECT_EQ(again["toggled"], false);
  EXPECT_EQ(again["remote_control_url"], link);
  EXPECT_EQ(commands_sent(), 1);

  json off = post("/claude/remote-control", {{"enable", false}, {"name", "never sent"}});
  EXPECT_EQ(off["ok"], true) << off.dump();
  EXPECT_EQ(off["toggled"], true);
  EXPECT_EQ(off["rc_active"], false);
  EXPECT_EQ(off["remote_control_url"], nullptr);
  EXPECT_EQ(post("/claude/remote-control", {{"enable", false}}).value("already_in_desired_state", false), true);
  const auto all = sent();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].second, "/remote-control");
  EXPECT_EQ(all[1].second, "/remote-control");
}

TEST_F(ClaudeChatRigTest, TheDemoSubmitSendsWhatTheBoxHolds) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  ASSERT_EQ(composer_texts(1).size(), 1u);
  for (const auto& frame : rig().eval_all_frames(
           "(function(){var b=document.querySelector('[data-rig-composer]');if(!b)return '';"
           "b.textContent='sent by the demo';return 'set';})()")) {
    (void)frame;
  }
  ASSERT_EQ(composer_texts(1), std::vector<std::string>{"sent by the demo"});
  demo::DemoRun run;
  run.ports = base::get_runtime_ports();
  run.driver = &driver_;
  run.action = "submit";
  std::future<bool> done = std::async(std::launch::async, [&run] { return test::run_async(demo::run_chat_action(run)); });
  rig().wait_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 120s);
  ASSERT_TRUE(done.get());
  EXPECT_TRUE(run.ok) << run.steps.dump();
  ASSERT_EQ(run.steps.size(), 2u) << run.steps.dump();
  EXPECT_EQ(run.steps[0]["step"], "click submit button");
  EXPECT_EQ(run.steps[0]["ok"], true) << run.steps.dump();
  EXPECT_EQ(run.steps[1]["step"], "verify sent (input cleared)");
  EXPECT_EQ(sent(), (std::vector<std::pair<int, std::string>>{{1, "sent by the demo"}}));
}

TEST_F(ClaudeChatRigTest, RemoteControlBesideATextEditor) {
  // The workbench's own text areas (an open file's editor) are no Claude chat: asked again, the
  // state still comes from the chat page and the active session stays on.
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().focus_group(1));
  TD_ASSERT_RIG_STEP(rig().command("workbench.action.files.newUntitledFile"));
  ASSERT_EQ(composer_texts(1).size(), 1u);
  EXPECT_EQ(post("/claude/remote-control", json::object()).value("rc_active", false), true);
  json again = post("/claude/remote-control", json::object());
  EXPECT_EQ(again.value("already_in_desired_state", false), true) << again.dump();
  EXPECT_EQ(sent().size(), 1u);
}

// The long limits were set before the rig started and hold for this file's tests.
TEST_F(ClaudeChatRigTest, ItsTestsRunWithTheLongPageLimits) {
  EXPECT_EQ(test::frame_bus_host().options().settle, 45s);
}

}  // namespace
}  // namespace td::ai
