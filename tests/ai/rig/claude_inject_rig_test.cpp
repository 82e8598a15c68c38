// The Claude inject against the editor rig, over the control routes: one Claude panel takes the
// prompt exactly as sent into its one box; Claude panels in two groups while a file of a third
// group is in front are refused as ambiguous with both boxes left empty; and beside a Codex panel
// the message write fills one box only.

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_delivery_routes.h"
#include "control/dispatch_harness.h"
#include "rig/editor_rig.h"
#include "rig/long_promises.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "ai/claude/claude_panel.h"
#include "workspace/test_runner.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

// The instant write settles for up to three 450 ms rounds inside one page promise, which the test
// shell's short bus clock would cut off: the shell starts here, before the rig attaches its view,
// with the agent's promise limit the program itself uses.
[[maybe_unused]] const bool kClaudeInjectRigRegistered = test::use_long_page_promises();

// Every chat composer of the rig's panels with its text: {"kind" (the page's agent), "text"}.
constexpr const char* kComposers =
    "(function(){var b=document.querySelector('[data-rig-composer]');if(!b)return '';"
    "var label=b.getAttribute('aria-label')||b.getAttribute('placeholder')||'';"
    "return JSON.stringify({label:label,text:b.tagName==='TEXTAREA'?b.value:b.textContent});})()";

class ClaudeInjectRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    install_claude_delivery_routes(panel_);
  }
  static EditorRig& rig() { return EditorRig::shared(); }
  // The panel the routes are bound to: its frames are the ones the fixture installs.
  ClaudePanel panel_{{.clock = base::system_clock(),
                      .runner = td::workspace::testing::new_test_runner(td::base::system_clock()),
                      .frames = td::test::installed_frame_bus(),
                      .extension = process_extension_client()}};


  json post(const std::string& path, const json& body) {
    auto future = std::async(std::launch::async, [this, path, text = body.dump()] { return harness_.post(path, text); });
    rig().wait_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 120s);
    const test::Reply reply = future.get();
    EXPECT_EQ(reply.status, 200);
    json answer = reply.json();
    answer.erase("_safety");
    return answer;
  }
  // The composers of the open panels; waits until `count` of them answer.
  static std::vector<json> composers(std::size_t count) {
    std::vector<json> found;
    rig().wait_until(
        [&] {
          found.clear();
          for (const auto& frame : rig().eval_all_frames(kComposers)) {
            if (!frame.ok || frame.value.empty()) continue;
            const json value = json::parse(frame.value, nullptr, false);
            if (value.is_object()) found.push_back(value);
          }
          return found.size() >= count;
        },
        30s);
    return found;
  }

  test::DispatchHarness harness_;
};

TEST_F(ClaudeInjectRigTest, OneClaudePanelTakesThePromptAsSent) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  ASSERT_EQ(composers(1).size(), 1u);
  const std::string prompt = "a \"q\" \\ x\ny";
  json answer = post("/claude/inject", {{"text", prompt}, {"typed", false}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["mode"], "instant");
  EXPECT_EQ(answer["verification"]["boxes_with_prompt_after"], 1) << answer.dump();
  EXPECT_EQ(answer["verification"]["one_textbox_invariant"], true);
  EXPECT_EQ(answer["verification"]["eligible_visible_inputs_before"], 1);
  const auto boxes = composers(1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["text"], prompt);
}

TEST_F(ClaudeInjectRigTest, TwoClaudeGroupsBehindAFileAreRefused) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 1));
  TD_ASSERT_RIG_STEP(rig().focus_group(2));
  TD_ASSERT_RIG_STEP(rig().command("workbench.action.files.newUntitledFile"));
  ASSERT_EQ(composers(2).size(), 2u);
  json answer = post("/claude/inject", {{"text", "only one box may get this"}, {"typed", false}});
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  EXPECT_TRUE(answer.value("error", "").starts_with(
      "one-textbox invariant: 2 visible Claude Message inputs across 2 contexts, "))
      << answer.dump();
  EXPECT_EQ(answer["visible_inputs"], 2);
  EXPECT_EQ(answer["distinct_contexts"], 2);
  for (const json& box : composers(2)) EXPECT_EQ(box["text"], "") << box.dump();
}

TEST_F(ClaudeInjectRigTest, TheMessageFillsOneBoxBesideCodex) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("codex", 1));
  ASSERT_EQ(composers(2).size(), 2u);
  json answer = post("/claude/inject-message", {{"message", "hi"}});
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  int filled = 0;
  for (const json& box : composers(2)) {
    if (box["text"] == "hi") {
      ++filled;
    } else {
      EXPECT_EQ(box["text"], "") << box.dump();
    }
  }
  EXPECT_EQ(filled, 1);
}

}  // namespace
}  // namespace td::ai
