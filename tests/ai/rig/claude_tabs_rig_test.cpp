// Claude tab housekeeping against the editor rig: switching to a Claude tab of another editor
// group over POST /claude/tabs/activate (the tab's group is focused, its conversation frame
// named), then the scratch-tab reaper and the empty-group sweep on the real workbench.

#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_tab_actions.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "rig/editor_rig.h"
#include "support/installed_frame_bus.h"
#include "ai/claude/claude_panel.h"
#include "workspace/test_runner.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kClaudeTabsRigRegistered = (EditorRig::shared(), true);

class ClaudeTabsRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    install_claude_tab_routes(panel_);
  }
  static EditorRig& rig() { return EditorRig::shared(); }
  // The panel the routes are bound to: its frames are the ones the fixture installs.
  ClaudePanel panel_{{.clock = base::system_clock(),
                      .runner = td::workspace::testing::new_test_runner(td::base::system_clock()),
                      .frames = td::test::installed_frame_bus(),
                      .extension = process_extension_client()}};


  template <class T>
  static T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(base::task_executor(), std::move(task), boost::asio::use_future);
    rig().wait_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 90s);
    return future.get();
  }
  json post(const std::string& path, const json& body = json::object()) {
    auto future = std::async(std::launch::async, [this, path, text = body.dump()] { return harness_.post(path, text); });
    rig().wait_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 120s);
    const test::Reply reply = future.get();
    EXPECT_EQ(reply.status, 200);
    return reply.json();
  }

  // The extension's row that is active in its group, for the group that holds the focus.
  static std::optional<json> active_row(int group) {
    if (auto tabs = rig().tabs()) {
      for (const auto& tab : *tabs)
        if (tab.value("groupIndex", -1) == group && tab.value("active", false)) return tab;
    }
    return std::nullopt;
  }
  static std::size_t group_count() { return run(claude_editor_groups(td::test::installed_frame_bus())).size(); }

  test::DispatchHarness harness_;
};

TEST_F(ClaudeTabsRigTest, ActivatesAClaudeTabOfEitherGroupAndNamesItsFrame) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 1));
  TD_ASSERT_RIG_STEP(rig().focus_group(0));
  TD_ASSERT_RIG_STEP(rig().command("workbench.action.files.newUntitledFile"));
  ASSERT_TRUE(rig().wait_until([] { return group_count() == 2; }, 30s));
  // The first position of group 1 in the whole strip.
  const auto counts = rig().eval_workbench(std::string(tab_group_counts_script()));
  ASSERT_TRUE(counts) << counts.error();
  const json split = json::parse(*counts, nullptr, false);
  ASSERT_EQ(split.value("counts", json::array()).size(), 2u) << *counts;
  const std::int64_t group1_first = split["counts"][0].get<std::int64_t>();
  ASSERT_GE(group1_first, 2) << *counts;

  json first = post("/claude/tabs/activate", {{"index", 0}});
  EXPECT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["command"], "workbench.action.openEditorAtIndex1");
  EXPECT_EQ(first["active_confirmed"], true);
  EXPECT_EQ(first["conversation_count"], 2) << first.dump();
  EXPECT_TRUE(first["active_context"].is_number_integer()) << first.dump();
  const auto active0 = active_row(0);
  ASSERT_TRUE(active0);
  EXPECT_EQ(active0->value("kind", ""), "claude") << active0->dump();

  // From group 0 to the first tab of group 1: its group is focused and the index told within it.
  json second = post("/claude/tabs/activate", {{"index", group1_first}});
  EXPECT_EQ(second["ok"], true) << second.dump();
  EXPECT_EQ(second["command"], "workbench.action.openEditorAtIndex1");
  EXPECT_EQ(second["active_confirmed"], true);
  EXPECT_TRUE(second["active_context"].is_number_integer()) << second.dump();
  EXPECT_NE(second["active_context"], first["active_context"]);
  const auto groups = run(claude_editor_groups(td::test::installed_frame_bus()));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(groups[1].active);

  // By label: the scratch file, back in group 0; its tab shows no conversation.
  json scratch = post("/claude/tabs/activate", {{"label", "Untitled-"}});
  EXPECT_EQ(scratch["ok"], true) << scratch.dump();
  EXPECT_EQ(scratch["active_context"], nullptr) << scratch.dump();
  EXPECT_TRUE(run(claude_editor_groups(td::test::installed_frame_bus()))[0].active);
}

TEST_F(ClaudeTabsRigTest, ReaperClosesScratchTabsAndTheSweepKeepsPopulatedGroups) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 1));
  TD_ASSERT_RIG_STEP(rig().command("workbench.action.newGroupRight"));
  TD_ASSERT_RIG_STEP(rig().focus_group(0));
  TD_ASSERT_RIG_STEP(rig().command("workbench.action.files.newUntitledFile"));
  TD_ASSERT_RIG_STEP(rig().command("workbench.action.files.newUntitledFile"));
  ASSERT_TRUE(rig().wait_until([] { return group_count() == 3; }, 30s));

  json reaped = post("/claude/tabs/close-untitled");
  EXPECT_EQ(reaped["ok"], true) << reaped.dump();
  EXPECT_EQ(reaped["closed"].size(), 2u) << reaped.dump();
  EXPECT_FALSE(reaped.contains("click_survivors") && !reaped["click_survivors"].empty()) << reaped.dump();
  for (const auto& tab : run(claude_list_tabs_pub(td::test::installed_frame_bus())).value("tabs", json::array()))
    EXPECT_EQ(tab.value("label", "").find("Untitled-"), std::string::npos) << tab.dump();

  json swept = post("/claude/tabs/close-empty-groups");
  EXPECT_EQ(swept["ok"], true);
  EXPECT_EQ(swept["closed_empty_groups"], 1) << swept.dump();
  EXPECT_EQ(swept["remaining_groups"], 2) << swept.dump();
  // Two populated groups survive another sweep.
  json again = post("/claude/tabs/merge-groups");
  EXPECT_EQ(again["closed_empty_groups"], 0);
  EXPECT_EQ(again["remaining_groups"], 2);
}

}  // namespace
}  // namespace td::ai
