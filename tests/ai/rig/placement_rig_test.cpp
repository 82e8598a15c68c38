// Keeping a new AI tab in the user's group, against the editor rig: a Codex tab opened in the
// third editor group is moved into the first by clicking it and running the editor's own move
// commands, one group step at a time.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/tabs/group_placement.h"
#include "ai/tabs/tab_locate.h"
#include "base/tasks.h"
#include "net/loopback_test_support.h"
#include "rig/editor_rig.h"
#include "rig/rig_calls.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kPlacementRigRegistered = (EditorRig::shared(), true);

class PlacementRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();  // the log file
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
  }
  static EditorRig& rig() { return EditorRig::shared(); }

  // The task's result, the main loop turning meanwhile (the page scripts answer through it).
  template <class T>
  static T await(boost::asio::awaitable<T> task) {
    return test::run_on_rig(rig(), std::move(task), 120s);
  }

  // The workbench's tab resources once they differ from `before` (a new tab takes a moment to
  // show its name).
  static std::vector<std::string> resources_after(const std::vector<std::string>& before) {
    std::vector<std::string> now;
    rig().wait_until(
        [&] {
          now = await(ai_threads_tab_resources(test::installed_frame_bus()));
          return now.size() > before.size();
        },
        30s);
    return now;
  }
};

TEST_F(PlacementRigTest, ACodexTabInTheThirdGroupMovesIntoTheFirst) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 1));
  const std::vector<std::string> before = await(ai_threads_tab_resources(test::installed_frame_bus()));
  const auto codex = rig().open_agent("codex", 2);
  ASSERT_TRUE(codex) << codex.error();
  ASSERT_EQ((*codex)["groupIndex"], 2) << codex->dump();

  // The new tab's name in the tab strip: the one the strip did not hold before.
  std::vector<std::string> after = resources_after(before);
  std::vector<std::string> old_names = before;
  std::string resource;
  for (const auto& name : after) {
    auto it = std::find(old_names.begin(), old_names.end(), name);
    if (it != old_names.end()) {
      old_names.erase(it);
    } else if (!name.empty()) {
      resource = name;
    }
  }
  ASSERT_FALSE(resource.empty()) << json(after).dump();
  EXPECT_EQ(await(ai_threads_locate_tab(test::installed_frame_bus(), resource)), std::make_pair(std::int64_t{2}, std::int64_t{3}));

  const json placed = await(ai_threads_place_in_group(base::system_clock(), test::installed_frame_bus(), process_extension_client(), resource, 0));
  EXPECT_EQ(placed["moved"], true) << placed.dump();
  EXPECT_EQ(placed["from_group"], 2);
  EXPECT_EQ(placed["target_group"], 0);
  EXPECT_EQ(placed["final_group"], 0);

  // The editor agrees: the Codex tab sits in the first group beside the Claude tab there.
  const auto tabs = rig().tabs();
  ASSERT_TRUE(tabs) << tabs.error();
  std::vector<std::pair<std::string, std::int64_t>> kinds;
  for (const auto& tab : *tabs) {
    kinds.emplace_back(tab["kind"].get<std::string>(), tab["groupIndex"].get<std::int64_t>());
  }
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), std::make_pair(std::string("codex"), std::int64_t{0})), kinds.end())
      << tabs->dump();
  EXPECT_EQ(std::count_if(kinds.begin(), kinds.end(), [](const auto& k) { return k.first == "codex"; }), 1)
      << tabs->dump();
  EXPECT_NE(test::log_text().find(fmt::format(
                "[ai-threads] new thread opened in editor group 2; moved it into group 0 ({} groups now)",
                placed["groups"].get<std::int64_t>())),
            std::string::npos)
      << test::log_text();
}

}  // namespace
}  // namespace td::ai
