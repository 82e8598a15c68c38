// Bringing AI tabs to the front and moving them inside their group against the editor rig: the
// routes over real HTTP, the extension's reveal and the workbench click, the one-shot move and
// single steps, each checked against the extension's own tab list.

#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "ai/census/census.h"
#include "ai/tabs/focus_routes.h"
#include "ai/tabs/tab_focus.h"
#include "ai/tabs/tab_reorder.h"
#include "core/ai/thread_cache.h"
#include "base/clock.h"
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

[[maybe_unused]] const bool kFocusRigRegistered = (EditorRig::shared(), true);

class FocusRigTest : public ::testing::Test {
 protected:
  FocusRoutes routes_{
      {.clock = base::system_clock(), .frames = test::installed_frame_bus(), .extension = process_extension_client(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .aliases = process_sid_aliases()}};
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    td::test::fresh_thread_cache();
    install_focus_routes(routes_);
  }
  static EditorRig& rig() { return EditorRig::shared(); }

  template <class T>
  static T run(boost::asio::awaitable<T> task) {
    return test::run_on_rig(rig(), std::move(task));
  }
  json post(const std::string& path, const json& body) {
    const test::Reply reply = test::send_on_rig(rig(), harness_, "POST", path, body.dump());
    EXPECT_EQ(reply.status, 200);
    return reply.json();
  }

  // The extension's rows of group 0, in strip order.
  static json group0() {
    json rows = json::array();
    if (auto tabs = rig().tabs()) {
      for (const auto& tab : *tabs) {
        if (tab.value("groupIndex", -1) == 0) rows.push_back(tab);
      }
    }
    return rows;
  }
  // The index of the active tab of group 0; -1 when none.
  static int active_in_group0() {
    const json rows = group0();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].value("active", false)) return int(i);
    }
    return -1;
  }
  static int index_of(const std::string& resource) {
    const json rows = group0();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].value("resource", "") == resource) return int(i);
    }
    return -1;
  }
  // A census whose group 0 has `count` rows, kept as the thread cache.
  static json cached_census(std::size_t count) {
    json last;
    rig().wait_until(
        [&] {
          last = run(td::test::slot_census({.intent = true}));
          const bool full = last.value("ok", false) && last.contains("groups") && !last["groups"].empty() &&
                            last["groups"][0].value("threads", json::array()).size() == count;
          return full;
        },
        60s);
    ai_threads_cache_put(td::ai::process_thread_cache(), last, base::system_clock());
    return last;
  }

  // Four Codex conversations in group 0, each on its own address, so each tab has its own
  // resource name (fresh panels would all be "new").
  static void open_four_codex_tabs() {
    TD_ASSERT_RIG_STEP(rig().focus_group(0));
    for (int n = 0; n < 4; ++n) {
      const std::string id = fmt::format("0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f4a6{}", n);
      auto opened = rig().command("vscode.openWith", json::array({{{"__uri", "openai-codex://route/local/" + id}},
                                                                  "chatgpt.conversationEditor", {{"preview", false}}}));
      ASSERT_TRUE(opened) << opened.error();
    }
    ASSERT_TRUE(rig().wait_until([] { return group0().size() == 4; }, 30s)) << group0().dump();
  }

  test::DispatchHarness harness_;
};

TEST_F(FocusRigTest, FocusesByRevealThenByClickAndRefusesAStaleTab) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("codex", 0));
  ASSERT_EQ(group0().size(), 2u);
  const std::string claude = group0()[0]["label"], codex = group0()[1]["label"];
  ASSERT_EQ(active_in_group0(), 1);

  // The extension reveals the tab and says which one it showed.
  json answer = post("/ai-threads/focus", {{"tid", "g0t0"}, {"label", claude}, {"highlight", true}});
  EXPECT_EQ(answer.value("via", ""), "extension") << answer.dump();
  EXPECT_EQ(answer.value("label", ""), claude);
  EXPECT_EQ(answer.value("highlight", ""), "pulsed");
  EXPECT_TRUE(rig().wait_until([] { return active_in_group0() == 0; }, 10s));

  // Without the extension's reveal the workbench tab is clicked.
  TD_ASSERT_RIG_STEP(rig().behave({{"path", "/tabs/reveal"}, {"status", 503}, {"body", R"({"ok":false})"}}));
  answer = post("/ai-threads/focus", {{"tid", "g0t1"}, {"label", codex}});
  EXPECT_EQ(answer, (json{{"ok", true}, {"clicked", codex}, {"tid", "g0t1"}}));
  EXPECT_TRUE(rig().wait_until([] { return active_in_group0() == 1; }, 10s));
  answer = post("/ai-threads/focus", {{"label", claude}});
  EXPECT_EQ(answer, (json{{"ok", true}, {"clicked", claude}}));
  EXPECT_TRUE(rig().wait_until([] { return active_in_group0() == 0; }, 10s));

  // A tid whose tab is now another one: refused, the front tab stays.
  const std::string stale = "tab at 0:1 is now \"" + codex + "\", expected \"" + claude + "\" (layout changed, re-census)";
  answer = post("/ai-threads/focus", {{"tid", "g0t1"}, {"label", claude}});
  EXPECT_EQ(answer, (json{{"ok", false}, {"error", stale}}));
  EXPECT_EQ(active_in_group0(), 0);
  // And so it is when the extension reveals by tid: its tab's label disagrees, the click refuses.
  TD_ASSERT_RIG_STEP(rig().behave({{"path", "/tabs/reveal"}}));
  answer = post("/ai-threads/focus", {{"tid", "g0t1"}, {"label", claude}});
  EXPECT_EQ(answer, (json{{"ok", false}, {"error", stale}}));
}

TEST_F(FocusRigTest, ATidWhoseLabelMovedFallsBackToTheSid) {
  open_four_codex_tabs();
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  const std::string claude = group0()[4]["label"];
  json answer = post("/ai-threads/focus", {{"tid", "g0t0"}, {"label", claude},
                                                 {"sid", "0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f4a62"}});
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  EXPECT_EQ(answer.value("tid", ""), "g0t2");
  EXPECT_TRUE(rig().wait_until([] { return active_in_group0() == 2; }, 10s));
}

TEST_F(FocusRigTest, ReordersTheFirstOfFourTabsInOneShot) {
  // The settle follow-up runs outside the request: its census needs AI Threads switched on.
  (void)ai_threads_activate();
  open_four_codex_tabs();
  const json census = cached_census(4);
  const std::string res = census["groups"][0]["threads"][0].value("res", "");
  const std::string first = group0()[0]["resource"];
  const std::uint64_t seq = ai_threads_tree_seq(process_thread_cache());
  json answer = post("/ai-threads/reorder", {{"tid", "g0t0"}, {"to_index", 2}});
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  EXPECT_EQ(answer.value("moved", false), true);
  EXPECT_EQ(answer.value("index", -1), 2);
  EXPECT_EQ(answer.value("via", ""), "moveActiveEditor (one shot)");
  EXPECT_EQ(index_of(first), 2);
  // The settle follow-up refreshes the cached census, which then shows the tab at its new place.
  ASSERT_TRUE(rig().wait_until([&] { return ai_threads_tree_seq(process_thread_cache()) > seq; }, 20s));
  const auto tree = ai_threads_cache_get(td::ai::process_thread_cache(), 1h, base::system_clock());
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)["groups"][0]["threads"][2].value("res", ""), res) << tree->dump();
}

TEST_F(FocusRigTest, ReordersByStepsWhenTheOneShotIsRefused) {
  open_four_codex_tabs();
  const json census = cached_census(4);
  const std::string resource = census["groups"][0]["threads"][0].value("res", "");
  ASSERT_FALSE(resource.empty()) << census.dump();
  const std::string first = group0()[0]["resource"];
  ASSERT_EQ(run(ai_threads_focus(routes_.clock(), routes_.tab_actions(), routes_.frames(), routes_.extension(), "g0t0", "")).value("ok", false), true);

  // The extension turns the one-shot move away and runs every other command.
  const std::size_t seen = rig().state_log("velk-vscode-requests.jsonl").size();
  const json refusal = {{"status", 200}, {"body", {{"ok", false}, {"error", "refused for the test"}}}};
  TD_ASSERT_RIG_STEP(rig().behave({{"path", "/command"}, {"commands", {{"moveActiveEditor", refusal}}}}));
  json answer = answer_of(run(ai_threads_reorder_tab(base::system_clock(), routes_.frames(), routes_.extension(), resource, 2)));
  TD_ASSERT_RIG_STEP(rig().behave({{"path", "/command"}}));
  std::vector<std::string> commands;
  const auto requests = rig().state_log("velk-vscode-requests.jsonl");
  for (std::size_t n = seen; n < requests.size(); ++n) {
    const std::string command = requests[n]["body"].is_object() ? requests[n]["body"].value("command", "") : "";
    // Only the moves: other parts of the program may send commands of their own meanwhile.
    if (requests[n].value("path", "") == "/command" &&
        (command == "moveActiveEditor" || command.starts_with("workbench.action.moveEditor"))) {
      commands.push_back(command);
    }
  }
  EXPECT_EQ(answer, (json{{"ok", true}, {"moved", true}, {"group", 0}, {"index", 2}, {"from_index", 0}, {"target_index", 2}}));
  EXPECT_EQ(commands, (std::vector<std::string>{"moveActiveEditor", "workbench.action.moveEditorRightInGroup",
                                                "workbench.action.moveEditorRightInGroup"}));
  EXPECT_EQ(index_of(first), 2);
}

}  // namespace
}  // namespace td::ai
