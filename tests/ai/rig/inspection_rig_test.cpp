// Thread inspection and the tab walk against the editor rig: the routes over real HTTP, the census
// and the page scripts in the rig's real workbench and chat web views.

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/tabs/thread_inspection.h"
#include "core/ai/thread_cache.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "rig/editor_rig.h"
#include "rig/rig_calls.h"
#include "support/fresh_stores.h"
#include "support/installed_frame_bus.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kInspectionRigRegistered = (EditorRig::shared(), true);

// Every element the highlight rings carries this outline while it is ringed.
constexpr const char* kRinged =
    "[].filter.call(document.querySelectorAll('*'),function(e){"
    "return e.style.outlineWidth==='3px'&&e.style.outlineStyle==='solid';})"
    ".length";

class InspectionRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    td::test::fresh_thread_cache();
    inspect_with({});
  }
  // The routes serve through a fresh owner with these pauses, on the real clock: the rig's editor
  // takes its own time.
  void inspect_with(ThreadInspection::Options options) {
    inspection_.emplace(ThreadInspection::Boundaries{.open_devtools = &open_main_devtools,
                                                     .clock = base::system_clock(),
                                                     .cache = td::ai::process_thread_cache(),
                                                     .frames = test::installed_frame_bus(),
                                                     .extension = process_extension_client(),
                                                     .census = td::test::slot_census_run(),
                                                     .ctx_routes = ctx_routes_,
                                                     .aliases = process_sid_aliases()},
                        options);
    install_thread_inspection_routes(*inspection_);
  }
  static EditorRig& rig() { return EditorRig::shared(); }

  static json census() {
    return test::run_on_rig(rig(), td::test::slot_census({.intent = true}));
  }
  // The rows of a census, in group order.
  static std::vector<json> rows(const json& record) {
    std::vector<json> out;
    if (!record.is_object() || !record.contains("groups") || !record["groups"].is_array()) return out;
    for (const json& group : record["groups"]) {
      if (!group.contains("threads") || !group["threads"].is_array()) continue;
      for (const json& row : group["threads"]) out.push_back(row);
    }
    return out;
  }
  // A control route over real HTTP, the main loop turning while it runs.
  static test::Reply send(test::DispatchHarness& harness, const std::string& path, std::optional<json> body) {
    std::optional<std::string> text;
    if (body) text = body->dump();
    return test::send_on_rig(rig(), harness, "POST", path, text);
  }
  // How many elements are ringed in each answering frame, summed.
  static int ringed() {
    int count = 0;
    for (const auto& answer : rig().eval_all_frames(kRinged)) {
      if (answer.ok && answer.json) count += std::atoi(answer.value.c_str());
    }
    return count;
  }

  const CtxRoutes ctx_routes_;
  std::optional<ThreadInspection> inspection_;
};

TEST_F(InspectionRigTest, InspectRingsTheComposerAndTheTabOfAClaudeThread) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  // The chat page comes up a moment after its tab.
  json row;
  ASSERT_TRUE(rig().wait_until(
      [&] {
        const auto all = rows(census());
        row = all.empty() ? json() : all.front();
        return row.is_object() && row.contains("dom") && row["dom"].value("webview_id", "") != "" &&
               row["dom"].value("composer", "") != "";
      },
      60s))
      << row.dump();
  ASSERT_EQ(row["tid"], "g0t0");
  test::DispatchHarness harness;

  const json composer = send(harness, "/ai-threads/inspect", json{{"tid", "g0t0"}, {"devtools", false}}).json();
  EXPECT_EQ(composer["ok"], true) << composer.dump();
  EXPECT_EQ(composer["what"], "composer");
  EXPECT_EQ(composer["selector"], row["dom"]["composer"]);
  EXPECT_EQ(composer["result"], json({{"td_inspect", true}, {"ok", true}, {"logged", true}}));
  EXPECT_EQ(ringed(), 1);

  const json body{{"tid", "g0t0"}, {"what", "tab"}, {"devtools", false}};
  const json tab = send(harness, "/ai-threads/inspect", body).json();
  EXPECT_EQ(tab["ok"], true) << tab.dump();
  EXPECT_EQ(tab["result"]["logged"], true);
  // The tab in the workbench joins the composer in the chat page.
  EXPECT_EQ(ringed(), 2);
}

TEST_F(InspectionRigTest, InspectOfAThreadNoTabShowsIsRefused) {
  test::DispatchHarness harness;
  json answer = send(harness, "/ai-threads/inspect", json{{"tid", "g3t9"}, {"devtools", false}}).json();
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "no DOM identity for this thread yet (webview not loaded or not matched)");
}

TEST_F(InspectionRigTest, WalkOverFourAgentTabsFindsEachInTheCensus) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("codex", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("kimi", 1));
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 1));
  ASSERT_TRUE(rig().wait_until([&] { return rows(census()).size() == 4; }, 60s));
  inspect_with({.walk_dwell = 300ms});
  test::DispatchHarness harness;

  const json report = send(harness, "/ai-threads/walk", std::nullopt).json();
  EXPECT_EQ(report["total"], 4) << report.dump();
  EXPECT_EQ(report["visited"], 4) << report.dump();
  EXPECT_EQ(report["mismatches"], json::array()) << report.dump();
  EXPECT_EQ(report["ok"], true);
  json tids = json::array();
  for (const json& walked : report["walked"]) tids.push_back(walked["tid"]);
  EXPECT_EQ(tids, json({"g0t0", "g0t1", "g1t0", "g1t1"}));
  EXPECT_EQ(harness.get("/ai-threads/walk-report").json(), report);
}

}  // namespace
}  // namespace td::ai
