// Binding a session id to one chat box and locating a tab's composer on the real workbench of the editor rig, and
// the diagnostic evaluation over the rig's editor contexts through the control route.

#include <algorithm>
#include <string>
#include <vector>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "support/job_tables.h"
#include "ai/claude/claude_sample_routes.h"
#include "ai/inject/typist.h"
#include "core/ai/sid_lookup.h"
#include "core/ai/thread_cache.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "net/loopback_test_support.h"
#include "rig/editor_rig.h"
#include "rig/rig_calls.h"
#include "support/fresh_stores.h"
#include "webview/webview_test_support.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

// Checks on a live workbench that a session id is bound to exactly one chat web view, or refused
// when two tabs claim it, and that scripts can be evaluated across the rig's contexts. The binding
// tests open Codex tabs, wait until the census mentions them, and run ai_threads_bind_sid, whose
// result is either a SidBinding or a SidRefusal. A binding's tab and web view ids are then
// compared with the page itself, by evaluating scripts in the frames, and one test goes on to type
// through it. The last test goes through the control route that SetUp installs.
[[maybe_unused]] const bool kBindRigRegistered = (EditorRig::shared(), true);

// The two ids differ only in their last digit, so a lookup that compared just a prefix would
// confuse them.
constexpr const char* kShared = "0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f4b71";
constexpr const char* kOwn = "0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f4b72";

class BindRigTest : public ::testing::Test {
 protected:
  // Aliases and cached threads are renewed along with the rig, so a binding cannot be resolved
  // from what an earlier test left. The sample routes serve the /claude/cross-eval calls.
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    td::test::fresh_thread_cache();
    td::test::fresh_sid_aliases();
    install_claude_sample_routes(base::system_clock(), frames_);
  }
  static EditorRig& rig() { return EditorRig::shared(); }
  // The frames the routes evaluate in: the ones the fixture installs.
  const webview::FrameBus frames_ = td::test::installed_frame_bus();


  template <class T>
  static T run(boost::asio::awaitable<T> task) {
    return test::run_on_rig(rig(), std::move(task));
  }

  // Waits until a census shows the text somewhere in its record.
  static bool census_shows(const std::string& text) {
    // Searches the census as compact JSON text, so callers may pass a bare id or a fragment such
    // as "type":"claude" with its quotes and no spaces.
    return rig().wait_until(
        [&] { return run(td::test::slot_census({.intent = true})).dump().find(text) != std::string::npos; }, 60s);
  }

  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // Takes jobs_, so it has to be declared after it.
  Delivery delivery_{{.clock = base::system_clock(), .frames = test::host_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  test::DispatchHarness harness_;
};

TEST_F(BindRigTest, TwoTabsOnOneSidAreContested) {
  // Two new Codex panels whose pages show one conversation.
  rig().set_agent_state("codex", {{"conversation", kShared}});
  TD_ASSERT_RIG_STEP(rig().open_agent("codex", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("codex", 1));
  // Binding before the census has noticed the clash could find only one claimant, so the test
  // waits for the contested mark first.
  ASSERT_TRUE(census_shows("\"sid_contested\""));

  const SidGate gate = run(ai_threads_bind_sid(delivery_, kShared, {.intent = true}));
  // The refusal is a variant inside a variant. Each level is asserted before std::get, which
  // throws when another alternative is held.
  ASSERT_TRUE(std::holds_alternative<SidRefusal>(gate));
  const SidRefusal& refusal = std::get<SidRefusal>(gate);
  ASSERT_TRUE(std::holds_alternative<SidContested>(refusal)) << debug_text(refusal);
  EXPECT_EQ(std::get<SidContested>(refusal).claimants.size(), 2u) << debug_text(refusal);
}

TEST_F(BindRigTest, BindsARealCodexTabLocatesItsComposerAndTypesIntoIt) {
  // The panel shows what it sent, as the real one does.
  rig().set_agent_state("codex", {{"echo", true}});
  TD_ASSERT_RIG_STEP(rig().focus_group(0));
  // The conversation id is the last part of the URI, which makes this tab belong to kOwn. With
  // preview off the tab is kept and not replaced by the next one opened.
  TD_ASSERT_RIG_STEP(rig().command("vscode.openWith",
                                   json::array({{{"__uri", std::string("openai-codex://route/local/") + kOwn}},
                                                "chatgpt.conversationEditor", {{"preview", false}}})));
  ASSERT_TRUE(census_shows(kOwn));

  SidGate gate = run(ai_threads_bind_sid(delivery_, kOwn, {.intent = true}));
  // The refusal is read only if the assertion fails, since GoogleTest evaluates the streamed
  // message only then; on success std::get<SidRefusal> would throw.
  ASSERT_TRUE(std::holds_alternative<SidBinding>(gate)) << debug_text(std::get<SidRefusal>(gate));
  const SidBinding binding = std::get<SidBinding>(gate);
  EXPECT_EQ(binding.tid, "g0t0");
  EXPECT_EQ(binding.type, "codex");
  EXPECT_FALSE(binding.webview_id.empty());
  EXPECT_FALSE(binding.composer.empty());

  // Locating starts from the tab id alone, without the binding's web view, so agreement on
  // webview_id below comes from a second lookup.
  const std::optional<ComposerLocation> located = run(ai_threads_dom_locate(base::system_clock(), delivery_.frames(), delivery_.ctx_routes(), delivery_.extension(), binding.tid));
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(located->type, "codex");
  EXPECT_EQ(located->webview_id, binding.webview_id);
  EXPECT_FALSE(located->composer.empty());
  // The selector names the composer in that web view's page.
  const auto frames = rig().eval_all_frames(fmt::format(
      "(function(){{return location.href.indexOf({})>=0&&document.querySelectorAll({}).length===1?'one':''}})()",
      json(located->webview_id).dump(), json(located->composer).dump()));
  int found = 0;
  for (const webview::FrameEval& frame : frames) found += frame.ok && frame.value == "one" ? 1 : 0;
  EXPECT_EQ(found, 1);

  // The bound inject types into that box and sends it once.
  const std::string prompt = "bound \"q\" \\ x";
  const json answer = answer_of(run(ai_threads_inject_bound(delivery_, binding, prompt, true)));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["targeting"], "sid-bound webview");
  EXPECT_EQ(answer["tid"], binding.tid);
  EXPECT_EQ(answer["webview_id"], binding.webview_id);
  const auto sends = [&] {
    const auto lines = rig().state_log("codex-sent.jsonl");
    return std::count_if(lines.begin(), lines.end(), [&](const json& line) {
      return line.value("type", "") == "send" && line.value("text", "") == prompt;
    });
  };
  // Waits for the first send, then requires exactly one, so a second send already in the log fails
  // the test.
  EXPECT_TRUE(rig().wait_until([&] { return sends() >= 1; }, 5s));
  EXPECT_EQ(sends(), 1);
}

TEST_F(BindRigTest, ABackgroundTabIsFocusedOnceThenBoundToTheWebviewShowingIt) {
  TD_ASSERT_RIG_STEP(rig().focus_group(0));
  // kOwn is opened first and kShared second in the same group, which leaves kOwn at g0t0 behind
  // the tab in front.
  for (const char* id : {kOwn, kShared}) {
    TD_ASSERT_RIG_STEP(rig().command("vscode.openWith",
                                     json::array({{{"__uri", std::string("openai-codex://route/local/") + id}},
                                                  "chatgpt.conversationEditor", {{"preview", false}}})));
  }
  ASSERT_TRUE(census_shows(kShared));
  ASSERT_TRUE(census_shows(kOwn));

  // The tab behind has no chat web view of its own yet: the binding brings it forward once.
  const std::size_t before = test::log_text().size();
  const SidGate back = run(ai_threads_bind_sid(delivery_, kOwn, {.intent = true}));
  ASSERT_TRUE(std::holds_alternative<SidBinding>(back)) << debug_text(std::get<SidRefusal>(back));
  const SidBinding& binding = std::get<SidBinding>(back);
  EXPECT_EQ(binding.tid, "g0t0");
  EXPECT_NE(test::log_text().substr(before).find("on tab g0t0 is not bound yet (NoWebview); focusing it once"),
            std::string::npos);
  // The bound web view shows that conversation.
  const auto frames = rig().eval_all_frames(fmt::format(
      "(function(){{if(location.href.indexOf({})<0)return '';var e=document.querySelector("
      "'[data-above-composer-conversation-id]');return e?e.getAttribute('data-above-composer-conversation-id'):''}})()",
      json("id=" + binding.webview_id).dump()));
  std::vector<std::string> shown;
  for (const webview::FrameEval& frame : frames) {
    if (frame.ok && !frame.value.empty()) shown.push_back(frame.value);
  }
  EXPECT_EQ(shown, std::vector<std::string>{kOwn});
}

TEST_F(BindRigTest, CrossEvalOverTheRigsContexts) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  ASSERT_TRUE(census_shows("\"type\":\"claude\""));

  // Without "only" the script runs across the contexts. Requiring two or more results, one of them
  // with the extension's id in its address, shows that it reached beyond a single page.
  const auto everywhere = test::send_on_rig(rig(), harness_, "POST", "/claude/cross-eval",
                                            json{{"js", "location.href"}}.dump());
  const json all = everywhere.json();
  ASSERT_EQ(all["ok"], true) << everywhere.body;
  ASSERT_GE(all["count"].get<int>(), 2) << everywhere.body;
  EXPECT_NE(everywhere.body.find("extensionId=anthropic.claude-code"), std::string::npos) << everywhere.body;
  EXPECT_EQ(all["results"].size(), all["count"].get<std::size_t>());

  // Only the first answering context, and a context that does not exist.
  const std::int64_t first = all["results"][0]["context_id"];
  // An unknown context id is left out of the answer and is no error: two ids go in, and the count
  // is 1 with the same result as in the full run.
  const auto one = test::send_on_rig(rig(), harness_, "POST", "/claude/cross-eval",
                                     json{{"js", "location.href"}, {"only", {first, 987654321}}}.dump());
  EXPECT_EQ(one.json(), json({{"ok", true}, {"count", 1}, {"results", {all["results"][0]}}})) << one.body;
}

}  // namespace
}  // namespace td::ai
