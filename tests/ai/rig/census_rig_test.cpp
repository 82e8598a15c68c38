// The census against the editor rig: a real code-server with the stand-in extensions in a web
// view of this process. Agents in two groups beside a terminal titled "claude", single-tab mode,
// the extension answering 503 and a chat page still loading.


#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "base/tasks.h"
#include "rig/editor_rig.h"
#include "rig/long_promises.h"
#include "rig/rig_calls.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "support/slot_census.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kCensusRigRegistered = (EditorRig::shared(), true);

class CensusRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
  }
  static EditorRig& rig() { return EditorRig::shared(); }

  // One census, the main loop turning while it runs.
  static json census() {
    return test::run_on_rig(rig(), td::test::slot_census({.intent = true}), 60s);
  }
  // Censuses until one satisfies the test (chat pages take a moment to come up); the last one.
  static json census_until(const std::function<bool(const json&)>& good) {
    json last;
    rig().wait_until(
        [&] {
          last = census();
          return last.value("ok", false) && good(last);
        },
        60s);
    return last;
  }
  static json row(const json& record, int group, std::size_t index) { return record["groups"][group]["threads"][index]; }
  static std::size_t rows_in(const json& record, int group) {
    if (!record.is_object() || !record.contains("groups") || !record["groups"].is_array()) return 0;
    return record["groups"].size() > static_cast<std::size_t>(group) ? record["groups"][group]["threads"].size() : 0;
  }
};

TEST_F(CensusRigTest, ClaudeInTheFirstGroupAndCodexInTheSecond) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("codex", 1));
  const json record =
      census_until([](const json& r) { return r["summary"]["live_composer_contexts"] == 2 && rows_in(r, 1) == 1; });
  ASSERT_EQ(record["ok"], true) << record.dump();
  EXPECT_EQ(row(record, 0, 0)["tid"], "g0t0");
  EXPECT_EQ(row(record, 0, 0)["type"], "claude");
  EXPECT_EQ(row(record, 1, 0)["tid"], "g1t0");
  EXPECT_EQ(row(record, 1, 0)["type"], "codex");
  EXPECT_EQ(record["summary"]["by_type"], json({{"claude", 1}, {"codex", 1}}));
  EXPECT_EQ(record["_hint"]["note"].get<std::string>().size(), 284u);
  EXPECT_EQ(record["summary"]["tabs_from"], "tab-strip");
  // Each active row names the chat web view over its group.
  EXPECT_FALSE(row(record, 0, 0)["wv"].get<std::string>().empty());
  EXPECT_NE(row(record, 0, 0)["wv"], row(record, 1, 0)["wv"]);
}

TEST_F(CensusRigTest, FourAgentsBesideATerminalTitledClaude) {
  for (auto [kind, group] : {std::pair{"claude", 0}, {"kimi", 0}, {"codex", 1}, {"antigravity", 1}}) {
    TD_ASSERT_RIG_STEP(rig().open_agent(kind, group));
  }
  TD_ASSERT_RIG_STEP(rig().open_terminal("claude", 0));
  const json record = census_until([](const json& r) {
    return r["summary"]["total_ai_threads"] == 5 && r["summary"]["live_composer_contexts"] == 4;
  });
  ASSERT_EQ(record["summary"]["total_ai_threads"], 5) << record.dump();
  EXPECT_EQ(record["summary"]["by_type"], json({{"antigravity", 1}, {"claude", 2}, {"codex", 1}, {"kimi", 1}}));
  const json terminal = row(record, 0, 2);
  EXPECT_EQ(terminal["type"], "claude");
  EXPECT_EQ(terminal["tui"], true);
  EXPECT_EQ(terminal["instantiated"], true);
  EXPECT_EQ(row(record, 0, 1)["type"], "kimi");
  EXPECT_EQ(row(record, 1, 1)["type"], "antigravity");
  EXPECT_EQ(record["summary"]["foreground"], 1);  // the terminal, front tab of the focused group
}

TEST_F(CensusRigTest, SingleTabModeTakesTheExtensionsList) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("kimi", 0));
  // The editor's own command for the single-tab strip; the strip comes back at the end.
  struct Restore {
    ~Restore() { (void)rig().command("workbench.action.showMultipleEditorTabs", json::array()); }
  } restore;
  TD_ASSERT_RIG_STEP(rig().command("workbench.action.showEditorTab", json::array()));
  ASSERT_TRUE(rig().wait_until(
      [] {
        auto tabs = rig().eval_workbench("String(document.querySelectorAll('.editor-group-container .tab').length)");
        return tabs && *tabs != "2";
      },
      30s));
  const json record = census_until([](const json& r) { return rows_in(r, 0) == 2; });
  ASSERT_EQ(rows_in(record, 0), 2u) << record.dump();
  EXPECT_EQ(record["groups"][0].value("tab_strip", ""), "single") << record.dump();
  EXPECT_EQ(record["summary"]["tabs_from"], "extension");
  EXPECT_EQ(row(record, 0, 0).value("from_extension", false), true);
  EXPECT_EQ(row(record, 0, 0)["type"], "claude");
  EXPECT_EQ(row(record, 0, 0)["tab_sel"], "");
  EXPECT_EQ(row(record, 0, 1)["type"], "kimi");
  EXPECT_EQ(row(record, 0, 1)["active"], true);
}

TEST_F(CensusRigTest, WithTheExtensionAt503TheTabStripAloneCounts) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_terminal("claude", 0));
  TD_ASSERT_RIG_STEP(rig().behave({{"path", "/tabs"}, {"status", 503}}));
  const json record = census_until([](const json& r) { return rows_in(r, 0) == 2; });
  ASSERT_EQ(rows_in(record, 0), 2u) << record.dump();
  EXPECT_EQ(record["summary"]["tabs_from"], "tab-strip");
  // The terminal is known by its title; this editor's chat tabs carry no mark of their own in the
  // strip, so without the extension's list the Claude tab is unclassified, and only its chat page's
  // title makes it a Claude row again, after the strip's own rows.
  EXPECT_EQ(row(record, 0, 0)["type"], "claude");
  EXPECT_EQ(row(record, 0, 0)["tui"], true);
  EXPECT_EQ(row(record, 0, 1)["type"], "claude");
  EXPECT_EQ(row(record, 0, 1)["promoted"], true);
  EXPECT_EQ(row(record, 0, 1)["instantiated"], true);
  EXPECT_EQ(record["groups"][0]["other_tabs"], 1);
}

TEST_F(CensusRigTest, AChatPageStillLoadingHasNoComposer) {
  rig().set_agent_state("claude", {{"screen", "loading"}});
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  const json record = census_until([](const json& r) { return rows_in(r, 0) == 1; });
  EXPECT_EQ(record["summary"]["live_composer_contexts"], 0);
  EXPECT_EQ(row(record, 0, 0)["instantiated"], false);
  EXPECT_EQ(row(record, 0, 0)["dom"], json({{"tab", row(record, 0, 0)["tab_sel"]}}));
}

// Files of the same test program ask for long page limits (claude_chat_rig_test.cpp); they take
// effect only in a run that selects their tests: this file's own entry keeps the test shell's short
// clocks, a run of the whole program has the long ones.
TEST_F(CensusRigTest, OtherFilesLongPageLimitsOnlyInARunOfTheirTests) {
  EXPECT_EQ(test::frame_bus_host().options().settle, test::long_page_promises_selected() ? 45'000ms : 1s);
}

}  // namespace
}  // namespace td::ai
