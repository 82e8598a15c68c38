// Tab keep, the Kimi restore and the Explorer guard against the editor rig: the front tab put
// back through the extension's real reveal, each restored Kimi tab reopening its conversation from
// the History list of its own web view, and the guard in the real workbench closing the Explorer
// the editor opened by itself.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/mirror/kimi_restore.h"
#include "ai/mirror/mirror_page_scripts.h"
#include "ai/mirror/page_jobs.h"
#include "ai/mirror/scripts.h"
#include "ai/mirror/tab_keep.h"
#include "core/ai/shared_stores.h"
#include "ai/pages/extension_client.h"
#include "base/clock.h"
#include "base/dirs.h"
#include "net/loopback_test_support.h"
#include "rig/editor_rig.h"
#include "support/installed_frame_bus.h"
#include "rig/rig_calls.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kKeepRigRegistered = (EditorRig::shared(), true);

class KeepRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    switches().enabled = true;
    switches().tab_keep = true;
    // tab-keep.json is kept in this test process's own configuration folder; each test starts
    // without one.
    std::filesystem::remove(base::dirs_path("tab-keep.json"));
  }
  static EditorRig& rig() { return EditorRig::shared(); }
  // The keeps' switches: a keep's task may still look at them after its test ended, so they live
  // as long as the test program.
  static RecoverySwitches& switches() {
    static auto& on = *new RecoverySwitches;
    return on;
  }

  // The extension's tab list, stored as the tab stream would store it.
  static json mirrored() {
    auto tabs = rig().tabs();
    EXPECT_TRUE(tabs) << tabs.error();
    json list = tabs ? *tabs : json::array();
    set_ai_tabs_mirror(list, base::system_clock().now());
    return list;
  }
  static std::optional<json> front_row() {
    auto tabs = rig().tabs();
    if (!tabs) return std::nullopt;
    for (const auto& tab : *tabs) {
      if (tab.value("active", false) && tab.value("isActiveGroup", false)) return tab;
    }
    return std::nullopt;
  }
  static std::string workbench(std::string_view script) {
    auto value = test::run_on_rig(rig(), workbench_page_eval(test::installed_frame_bus(), std::string(script), false));
    EXPECT_TRUE(value) << value.error();
    return value && value->is_string() ? value->get<std::string>() : std::string();
  }

  // The test's keep: its window goes with the test, and the tasks it started end at their next look.
  TabKeep keep_{switches(), std::make_shared<TabActions>(), test::installed_frame_bus(), process_extension_client()};
};

TEST_F(KeepRigTest, AfterAReloadTheClaudeTabComesBackToTheFront) {
  auto claude = rig().open_agent("claude", 0);
  ASSERT_TRUE(claude) << claude.error();
  // The user was on Claude when the editor reloaded: the stream recorded it.
  keep_.on_census(base::system_clock(), mirrored());
  const auto kept = load_kept();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->kind, "claude");

  keep_.on_restart(base::system_clock());
  // The reloaded editor brings another tab forward by itself.
  auto codex = rig().open_agent("codex", 0);
  ASSERT_TRUE(codex) << codex.error();
  ASSERT_EQ(front_row().value_or(json())["kind"], "codex");
  keep_.on_census(base::system_clock(), mirrored());

  const std::string put = "[tab-keep] put the Claude tab \"" + kept->label + "\" back in front (the Codex tab \"" +
                          codex->value("label", "") + "\" had come forward ";
  ASSERT_TRUE(rig().wait_until([&] { return test::log_text().find(put) != std::string::npos; }, 30s))
      << test::log_text().substr(test::log_text().size() > 3000 ? test::log_text().size() - 3000 : 0);
  EXPECT_NE(test::log_text().find(" s after the editor reload)"), std::string::npos);
  const auto now_front = front_row();
  ASSERT_TRUE(now_front);
  EXPECT_EQ((*now_front)["kind"], "claude");
  EXPECT_EQ(keep_.window_view()->restores, 1u);
}

TEST_F(KeepRigTest, TheExplorerGuardClosesTheExplorerTheEditorOpened) {
  TD_ASSERT_RIG_STEP(rig().command("workbench.view.explorer"));
  ASSERT_TRUE(rig().wait_until([] { return workbench(explorer_probe_script_source()) == "shown:explorer"; }, 10s));
  const std::string installed = workbench(explorer_guard_script_source());
  EXPECT_TRUE(installed == "installed" || installed == "already") << installed;
  // No input in the page: the guard closed it through the activity bar.
  EXPECT_TRUE(rig().wait_until([] { return workbench(explorer_probe_script_source()) == "hidden"; }, 10s));

  // Later the editor opens it again by itself: closed again.
  rig().wait_until([] { return false; }, 2200ms);
  TD_ASSERT_RIG_STEP(rig().command("workbench.view.explorer"));
  EXPECT_TRUE(rig().wait_until([] { return workbench(explorer_probe_script_source()) == "hidden"; }, 10s));
  EXPECT_EQ(workbench(explorer_guard_script_source()), "already");
}

TEST_F(KeepRigTest, EachRestoredKimiTabReopensItsConversation) {
  rig().set_agent_state("kimi", {{"history", {"Alpha", "Beta", "Gamma"}}});
  TD_ASSERT_RIG_STEP(rig().open_agent("kimi", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("kimi", 0));
  // The tabs came back empty; the extension knows what they showed, in tab order.
  std::ofstream(rig().state_dir() / "kimi-restore.json") << R"({"titles": ["Gamma", "Alpha"]})";

  KimiRestore restore({.clock = base::system_clock(),
                       .frames = test::installed_frame_bus(),
                       .extension = process_extension_client(),
                       .census = td::test::slot_census_run()});
  test::run_on_rig(rig(), restore.after_connect(rig().extension_port()), 120s);

  const std::string log = test::log_text();
  EXPECT_NE(log.find(R"([kimi-restore] 2 Kimi tab(s), 2 conversation(s) to pick: ["Gamma", "Alpha"])"),
            std::string::npos);
  EXPECT_NE(log.find(R"([kimi-restore] tab g0t0 <- "Gamma": ok)"), std::string::npos);
  EXPECT_NE(log.find(R"([kimi-restore] tab g0t1 <- "Alpha": ok)"), std::string::npos);
  // Each web view picked its own title, once. The panel's message reaches the extension's record
  // after the click that the restore saw succeed: the last one may still be on its way.
  std::vector<std::pair<int, std::string>> picks;
  auto read_picks = [&] {
    picks.clear();
    for (const auto& line : rig().state_log("kimi-sent.jsonl")) {
      if (line.value("type", "") == "history") picks.emplace_back(line.value("panel", 0), line.value("picked", ""));
    }
    return picks.size() >= 2;
  };
  (void)rig().wait_until(read_picks, 10s);
  EXPECT_EQ(picks, (std::vector<std::pair<int, std::string>>{{1, "Gamma"}, {2, "Alpha"}}));
}

}  // namespace
}  // namespace td::ai
