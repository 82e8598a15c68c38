// The editor state and the side bars against the editor rig: GET /editor/state and
// POST /editor/bars over real HTTP on the real workbench, with the real toggle commands.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/editor/editor_state.h"
#include "ai/editor/editor_state_routes.h"
#include "base/clock.h"
#include "control/dispatch_harness.h"
#include "rig/editor_rig.h"
#include "rig/rig_calls.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;

[[maybe_unused]] const bool kEditorStateRigRegistered = (EditorRig::shared(), true);

class EditorStateRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    install_editor_state_routes(state_);
  }
  static EditorRig& rig() { return EditorRig::shared(); }

  json send(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt) {
    const test::Reply reply = test::send_on_rig(rig(), harness_, method, path, std::move(body));
    EXPECT_EQ(reply.status, 200);
    return reply.json();
  }

  test::DispatchHarness harness_;
  // The program's own sources on the real clock: the rig's editor takes its own time.
  EditorState state_{{.sources = program_editor_state_sources(td::test::installed_frame_bus(), process_extension_client(), SessionScriptRunner{}, workspace::EditorRoute{}), .clock = base::system_clock()}};
};

TEST_F(EditorStateRigTest, OneClaudePanelIsSafeToType) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  // The panel's page renders its composer a moment after the tab opens.
  const std::string probe = "document.querySelector('[aria-label=\"Message input\"]') ? 'box' : ''";
  ASSERT_TRUE(rig().wait_until(
      [&] {
        for (const auto& frame : rig().eval_all_frames(probe)) {
          if (frame.value == "box") return true;
        }
        return false;
      },
      std::chrono::seconds(30)));
  const json state = send("GET", "/editor/state?fast=1");
  EXPECT_EQ(state["ok"], true) << state.dump();
  EXPECT_EQ(state["lifecycle"]["code_server_up"], true);
  EXPECT_GE(state["layout"]["groups"].get<int>(), 1);
  EXPECT_TRUE(state["layout"]["bars"].is_object());
  EXPECT_EQ(state["census"]["visible_inputs_all_contexts"], 1) << state["census"].dump();
  EXPECT_EQ(state["census"]["safe_to_type"], true);
  EXPECT_EQ(state["fast"], true);
  EXPECT_EQ(state["extension"], json({{"skipped", true}}));
}

TEST_F(EditorStateRigTest, BarsReachTheRequestedStateAndStay) {
  json answer = send("POST", "/editor/bars", R"({"primary": "close", "secondary": "close"})");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["after"]["primary"], false);
  EXPECT_EQ(answer["after"]["secondary"], false);

  // Already as asked: nothing toggles.
  answer = send("POST", "/editor/bars", R"({"primary": false})");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["actions"], json::array());

  answer = send("POST", "/editor/bars", R"({"primary": "open"})");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["actions"], json({"primary -> open"}));
  EXPECT_EQ(answer["after"]["primary"], true);
  EXPECT_EQ(send("GET", "/editor/state?fast=1")["layout"]["bars"], answer["after"]);
}

}  // namespace
}  // namespace td::ai
