// The census's page scripts in a real web view over the frame bus, on a workbench fixture with
// four chat web views (tests/fixtures/ai): the tab-strip census with every classification rule,
// single-tab mode and the overlays; the chat context records with their selectors and the
// visibility pass; the compose-box census and the layout probe.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/pages/census_script.h"
#include "ai/pages/chat_contexts.h"
#include "ai/pages/esm_scripts.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/tasks.h"
#include "fixture_pages.h"
#include "shell/main_loop_test_support.h"
#include "support/requirement.h"
#include "webview/eval/frame_eval.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "support/slot_census.h"
#include "support/installed_frame_bus.h"
#include "ai/installed_session_scripts.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

std::string fixture(const std::string& name) { return test::ai_fixture(name); }

constexpr const char* kClaude = "11111111-1111-4111-8111-111111111111";
constexpr const char* kCodex = "22222222-2222-4222-8222-222222222222";
constexpr const char* kKimi = "33333333-3333-4333-8333-333333333333";
constexpr const char* kGeneric = "44444444-4444-4444-8444-444444444444";

class PageScriptsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fixture has no workspace: the census's workspace scripts (its conversation scan, the
    // keybinding seed it starts) fail at once instead of waiting for an editor route behind the
    // fixture's code-server port.
    td::ai::testing::session_script_slot().install(SessionScriptRunner{[](const std::string&) -> workspace::ExecResult {
      return std::unexpected(std::string("no workspace in this test"));
    }});
    const test::FixturePages pages = test::open_fixture_pages({{"/", fixture("workbench.html")},
                                                               {"/stable-abc/claude.html", fixture("claude.html")},
                                                               {"/stable-abc/codex.html", fixture("codex.html")},
                                                               {"/stable-abc/kimi.html", fixture("kimi.html")},
                                                               {"/stable-abc/generic.html", fixture("generic.html")}});
    server_ = pages.server;
    window_ = pages.window;
    // The workbench and its four chat web views.
    if (window_) test::wait_pages_loaded(is_ours, 5);
  }

  // The census leaves follow-ups running (listeners, the keybinding seed) that still use the
  // stand-in runner and the pages: they end before either goes.
  static void TearDownTestSuite() {
    test::pump_until([] { return base::wait_for_spawned_tasks(base::Duration::zero()); }, std::chrono::seconds(30));
    td::ai::testing::session_script_slot().reset();
  }

  static std::string workbench_url() { return fmt::format("http://127.0.0.1:{}/", server_->port()); }
  // The chat pages come from the same server under "localhost".
  static bool is_ours(const std::string& url) {
    return url == workbench_url() ||
           url.starts_with(fmt::format("http://localhost:{}/stable-abc/", server_->port()));
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
  }

  // The script's answers in every frame, by the frame's URL.
  static std::vector<webview::FrameEval> everywhere(const std::string& script) {
    return run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5));
  }
  static json workbench_answer(const std::string& script) { return frame_answer(script, workbench_url()); }
  // A loaded machine can leave one frame out of a round (the bus stops waiting a moment after the
  // others answered), so a frame that did not answer is asked again a few times. `page` is the
  // whole URL or the chat page's file name.
  static json frame_answer(const std::string& script, const std::string& page) {
    for (int round = 0; round < 5; ++round) {
      for (const auto& answer : everywhere(script)) {
        const bool match =
            page.starts_with("http://") ? answer.url == page : answer.url.find("/stable-abc/" + page + "?") != std::string::npos;
        if (match && is_ours(answer.url)) {
          return answer.value.empty() ? json("") : json::parse(answer.value, nullptr, false);
        }
      }
    }
    return nullptr;
  }
  static json threads_of(const json& record, int group) { return record["groups"][group]["threads"]; }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(PageScriptsTest, TabStripRowsFollowTheClassificationRules) {
  const json record = workbench_answer(std::string(census_tabs_script()));
  ASSERT_TRUE(record.is_object() && record.contains("groups") && record["groups"].size() == 2) << record;
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["tabs_from"], "tab-strip");
  const json g0 = threads_of(record, 0);
  ASSERT_EQ(g0.size(), 6u) << g0.dump(1);
  const auto row = [&](std::size_t i) { return g0[i]; };
  EXPECT_EQ(row(0)["tid"], "g0t0");
  EXPECT_EQ(row(0)["label"], "Claude Code");
  EXPECT_EQ(row(0)["type"], "claude");
  EXPECT_EQ(row(0)["active"], true);
  EXPECT_EQ(row(0)["tui"], false);
  EXPECT_EQ(row(0)["wv"], kCodex);  // the first shown overlay over the group
  EXPECT_EQ(row(0)["wv_pool"], json({kClaude, kCodex}));
  EXPECT_EQ(row(0)["tab_sel"], ".editor-group-container:nth-of-type(1) .tab:nth-child(1)");
  // A retitled terminal keeps its sparkle: a Claude command-line row.
  EXPECT_EQ(row(1)["tid"], "g0t1");
  EXPECT_EQ(row(1)["type"], "claude");
  EXPECT_EQ(row(1)["tui"], true);
  EXPECT_EQ(row(1)["wv"], "");
  // A Codex session tab whose resource is its conversation id.
  EXPECT_EQ(row(2)["tid"], "g0t3");
  EXPECT_EQ(row(2)["type"], "codex");
  EXPECT_EQ(row(2)["res_sid"], "0f8fad5b-d9cb-469f-a165-70867728950e");
  // A brand-new tab named after Claude; an empty-resource tab titled Claude is a command line.
  EXPECT_EQ(row(3)["tid"], "g0t5");
  EXPECT_EQ(row(3)["type"], "claude");
  EXPECT_EQ(row(3)["tui"], false);
  EXPECT_EQ(row(4)["tid"], "g0t6");
  EXPECT_EQ(row(4)["tui"], true);
  EXPECT_EQ(row(5)["tid"], "g0t7");
  EXPECT_EQ(row(5)["type"], "kimi");  // marked by the extension
  EXPECT_EQ(record["groups"][0]["other_tabs"], 3);
  // bash with the sparkle is a plain shell; a new tab naming no agent and a file are not rows.
  EXPECT_EQ(record["unclassified"],
            json::parse(R"([{"active":false,"group":0,"label":"bash","res":"3","tab":2},)"
                        R"({"active":false,"group":0,"label":"Untitled chat","res":"new","tab":4},)"
                        R"({"active":false,"group":0,"label":"README.md","res":"/home/velk/project/README.md","tab":8}])"));

  const json g1 = threads_of(record, 1);
  ASSERT_EQ(g1.size(), 2u);
  EXPECT_EQ(g1[0]["type"], "antigravity");
  EXPECT_EQ(g1[0]["wv"], kGeneric);                  // the 19-pixel overlay does not count
  EXPECT_EQ(g1[0]["wv_pool"], json({kGeneric}));
  EXPECT_EQ(g1[0]["tab_group"], 1);
  EXPECT_EQ(g1[0]["tab_sel"], ".editor-group-container:nth-of-type(2) .tab:nth-child(1)");
  EXPECT_EQ(g1[1]["type"], "codex");  // "Codex TUI" from its aria-label
  EXPECT_EQ(g1[1]["tui"], true);
  EXPECT_EQ(record["groups"][1]["focused"], false);
}

TEST_F(PageScriptsTest, SingleTabModeBuildsTheGroupFromTheExtensionsList) {
  const json ext = json::parse(R"([
    {"groupIndex":1,"tabIndex":0,"label":"Agent","kind":"antigravity","active":false,"resource":"r0"},
    {"groupIndex":1,"tabIndex":1,"label":" Claude ","kind":"claude","active":true,"resource":"r1"},
    {"groupIndex":1,"tabIndex":2,"label":"Codex","kind":"codex","sessionId":"s-9","resource":"r2"},
    {"groupIndex":1,"tabIndex":3,"label":"kimi-cli TUI","kind":"terminal"},
    {"groupIndex":1,"tabIndex":4,"label":"notes.md","kind":"text"}])");
  // A title whose 80th unit is the first half of an emoji: cut before the emoji, never through it
  // (a lone half would make the whole answer unparsable).
  json long_title = ext;
  long_title[1]["label"] = std::string(79, 'x') + "\xF0\x9F\x98\x80 tail";
  const json cut = workbench_answer(census_tabs_script_with(long_title));
  ASSERT_TRUE(cut.is_object() && cut.contains("groups")) << cut;
  EXPECT_EQ(cut["groups"][1]["threads"][1]["label"], std::string(79, 'x'));
  const json record = workbench_answer(census_tabs_script_with(ext));
  ASSERT_TRUE(record.is_object() && record.contains("groups") && record["groups"].size() == 2) << record;
  EXPECT_EQ(record["tabs_from"], "extension");
  const json& group = record["groups"][1];
  EXPECT_EQ(group["tab_strip"], "single");
  EXPECT_EQ(group["other_tabs"], 1);
  const json rows = group["threads"];
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1]["label"], "Claude");
  EXPECT_EQ(rows[1]["wv"], kGeneric);
  EXPECT_EQ(rows[1]["from_extension"], true);
  EXPECT_EQ(rows[1]["tab_sel"], "");
  EXPECT_EQ(rows[1]["ext_res"], "r1");
  EXPECT_EQ(rows[2]["res_sid"], "s-9");
  EXPECT_EQ(rows[2]["res"], "s-9");
  EXPECT_EQ(rows[3]["type"], "kimi");
  EXPECT_EQ(rows[3]["tui"], true);
  // The first group has more strip tabs than list entries: built from the strip as before.
  EXPECT_FALSE(record["groups"][0].contains("tab_strip"));
}

TEST_F(PageScriptsTest, AFrameWithoutEditorGroupsAnswersTheFailureRecord) {
  EXPECT_EQ(frame_answer(std::string(census_tabs_script()), "claude.html"),
            json({{"ok", false}, {"reason", "workbench-not-rendered"}}));
}

TEST_F(PageScriptsTest, ChatContextRecordsNameTheirBoxesAndButtons) {
  const std::string script(chat_context_script());
  EXPECT_EQ(workbench_answer(script), "");  // not a chat page
  const json claude = frame_answer(script, "claude.html");
  EXPECT_EQ(claude["composer_sel"], R"(div[role="textbox"][aria-label="Message input"])");
  EXPECT_EQ(claude["submit_sel"], R"(button[class*="sendButton_"])");
  EXPECT_EQ(claude["webview_id"], kClaude);
  EXPECT_EQ(claude["conv_id"], "conv-claude-1");
  EXPECT_EQ(claude["remote_control"], true);
  EXPECT_EQ(claude["has_text"], true);
  EXPECT_EQ(claude["busy_ui"], false);
  EXPECT_EQ(claude["title"], "Claude Code");
  EXPECT_EQ(claude["btn_candidates"], json::array());

  const json codex = frame_answer(script, "codex.html");
  EXPECT_EQ(codex["composer_sel"], R"(textarea[aria-label="Ask Codex anything, @ to add files"])");
  EXPECT_EQ(codex["submit_sel"], R"(button[aria-label="Submit prompt"])");
  EXPECT_EQ(codex["busy_ui"], true);
  EXPECT_EQ(codex["conv_id"], "conv-codex-9");

  const json kimi = frame_answer(script, "kimi.html");
  EXPECT_EQ(kimi["composer_sel"], R"(textarea[placeholder="Ask Kimi Code \"anything\""])");
  EXPECT_EQ(kimi["submit_sel"], "");
  ASSERT_EQ(kimi["btn_candidates"].size(), 2u);
  EXPECT_EQ(kimi["btn_candidates"][0]["testid"], "attach");
  EXPECT_EQ(kimi["btn_candidates"][1]["cls"], "ghost");

  const json generic = frame_answer(script, "generic.html");
  EXPECT_EQ(generic["composer_sel"], "section > div:nth-of-type(2)");
  EXPECT_EQ(generic["submit_sel"], "button");
  EXPECT_EQ(generic["busy_ui"], true);  // "Thinking" on the page
  EXPECT_EQ(generic["visible"], true);
}

TEST_F(PageScriptsTest, CollectionKeepsEditorAnswersAndCorrectsVisibility) {
  std::string shown;
  for (const auto& answer : everywhere(std::string(workbench_iframes_script()))) {
    if (!answer.value.empty()) shown = answer.value;
  }
  EXPECT_EQ(shown, fmt::format("ids:{},{},{}", kCodex, kKimi, kGeneric));
  CtxRoutes routes;
  const auto records = run_async(ai_threads_collect_contexts(test::host_frame_bus(), routes, webview::GateContext{},
                                                             std::string(chat_context_script())));
  ASSERT_EQ(records.size(), 4u);
  std::map<std::string, bool> visible;
  for (const auto& r : records) visible[r["webview_id"]] = r["visible"].get<bool>();
  EXPECT_EQ(visible, (std::map<std::string, bool>{{kClaude, false}, {kCodex, true}, {kKimi, true}, {kGeneric, true}}));
  const auto route = routes.find(kCodex);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->address, "framebus");
  EXPECT_NE(route->context, 0);
}

// The routes a collection learns go to the store it was handed alone: another owner's store, and
// a collection handed none, leave them unknown, and each store keeps the frames it learned.
TEST_F(PageScriptsTest, AChatBoxsRouteIsKnownOnlyToTheStoreItsCollectionWasHanded) {
  CtxRoutes learned;
  CtxRoutes other;
  other.record("wv-elsewhere", {"framebus", 77});
  (void)run_async(ai_threads_collect_contexts(test::host_frame_bus(), webview::GateContext{},
                                              std::string(chat_context_script())));
  EXPECT_FALSE(learned.find(kCodex));
  (void)run_async(ai_threads_collect_contexts(test::host_frame_bus(), learned, webview::GateContext{},
                                              std::string(chat_context_script())));
  ASSERT_TRUE(learned.find(kCodex));
  EXPECT_TRUE(ai_threads_webview_frame_known(learned, kCodex));
  EXPECT_FALSE(ai_threads_webview_frame_known(learned, "wv-elsewhere"));
  EXPECT_FALSE(ai_threads_webview_frame_known(other, kCodex));
  EXPECT_FALSE(ai_threads_webview_frame_known(other, ""));
  EXPECT_EQ(other.find("wv-elsewhere")->context, 77);
  // The web view's own frame answers through the store that knows it, and nothing through the other.
  EXPECT_EQ(run_async(ai_threads_eval_in_webview(test::host_frame_bus(), learned, webview::GateContext{}, kCodex,
                                                 "'here'")),
            std::optional<std::string>("here"));
  EXPECT_FALSE(run_async(
      ai_threads_eval_in_webview(test::host_frame_bus(), other, webview::GateContext{}, kCodex, "'here'")));
}

TEST_F(PageScriptsTest, TheCensusOnTheFixtureBindsTheFrontChatViewsAndCountsTheComposers) {
  const json record = run_async(td::test::slot_census({.intent = true}));
  ASSERT_EQ(record["ok"], true) << record.dump();
  EXPECT_EQ(record["summary"]["total_ai_threads"], 8);
  EXPECT_EQ(record["summary"]["live_composer_contexts"], 4);
  EXPECT_EQ(record["summary"]["remote_control_active"], 1);
  EXPECT_EQ(record["summary"]["by_type"], json({{"antigravity", 1}, {"claude", 4}, {"codex", 2}, {"kimi", 1}}));
  // Each group's active tab takes the chat view in front of its group.
  EXPECT_EQ(record["summary"]["instantiated"], 2);
  EXPECT_EQ(record["summary"]["unmatched_live"], 2);
  EXPECT_EQ(threads_of(record, 0)[0]["dom"]["via"], "webview-id") << record.dump();
  EXPECT_EQ(threads_of(record, 0)[0]["foreground"], true);
  EXPECT_EQ(threads_of(record, 1)[0]["dom"]["via"], "webview-id");
  // One chat web view is hidden: rows without a binding cannot tell whether theirs is there.
  EXPECT_EQ(threads_of(record, 0)[2]["tid"], "g0t3");
  EXPECT_TRUE(threads_of(record, 0)[2]["instantiated"].is_null());
}

TEST_F(PageScriptsTest, ComposeBoxCensusEmbedsThePrefixExactly) {
  const std::string prefix = "Fix the \"parser\" \\";
  const json census = frame_answer(esm_census_js(prefix), "claude.html");
  // The box matches two of the selectors and still counts once.
  const std::string text = "Fix the \"parser\" \\ now";
  EXPECT_EQ(census, json({{"buttons", 0}, {"inputs", 1}, {"texts", {text}}, {"with_prefix", 1}}));
  EXPECT_EQ(frame_answer(esm_census_js("line\nbreak"), "claude.html")["with_prefix"], 0);
  EXPECT_EQ(frame_answer(esm_census_js(prefix), "codex.html"), "");  // another agent's panel
  EXPECT_EQ(frame_answer(esm_census_js(""), "claude.html")["with_prefix"], 0);

  const json layout = workbench_answer(std::string(esm_layout_js()));
  EXPECT_EQ(layout["groups"], 2);
  EXPECT_EQ(layout["empty_groups"], 0);
  EXPECT_EQ(layout["bars"], json({{"activity", false}, {"panel", false}, {"primary", true}, {"secondary", false}}));
  EXPECT_EQ(layout["detail"][0]["claude_tabs"], 3);
  EXPECT_EQ(layout["detail"][0]["width_pct"], 55);
  EXPECT_EQ(layout["detail"][1]["width_pct"], 45);
  EXPECT_EQ(layout["detail"][0]["active_tab"], "Claude Code");

  const json combined_wb = workbench_answer(esm_combined_js(""));
  EXPECT_TRUE(combined_wb["c"].is_null());
  EXPECT_EQ(combined_wb["l"]["groups"], 2);
  const json combined_chat = frame_answer(esm_combined_js(prefix), "claude.html");
  EXPECT_EQ(combined_chat["c"]["with_prefix"], 1);
  EXPECT_TRUE(combined_chat["l"].is_null());
}

}  // namespace
}  // namespace td::ai
