// The Claude tab bar and compose probes in a real web view over the frame bus, on a workbench
// fixture whose tab area each test fills (tests/fixtures/ai/claude): the tab list through the
// context finder, each probe's answer per chat page, and the conversation list and compose
// contexts over the live frames.

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_conversations.h"
#include "ai/claude/claude_tabs.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/slot.h"
#include "fixture_pages.h"
#include "support/free_port.h"
#include "support/requirement.h"
#include "webview/eval/frame_eval.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/extension_settings.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

std::string fixture(const std::string& name) { return test::ai_fixture("claude/" + name); }

// Each name is served as its own page, and the suite waits for all of them to load, so a name
// added here needs a fixture file called `<name>.html`.
const std::vector<std::string> kChatPages = {"claude-a", "claude-b", "kimi", "codex", "gemini", "narrow"};

// One server and one window serve the whole suite, and the pages are not reloaded between tests.
// The tab area therefore keeps what the last test put there, and a test that reads it fills it
// first.
class ClaudePageScriptsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::map<std::string, std::string> served = {{"/", fixture("workbench.html")}};
    // For example, "claude-a" is served at /stable-abc/claude-a.html from the fixture
    // claude/claude-a.html.
    for (const auto& page : kChatPages) served["/stable-abc/" + page + ".html"] = fixture(page + ".html");
    const test::FixturePages pages = test::open_fixture_pages(std::move(served), {.close_control_port = true});
    // Set before the wait below, because is_ours reads the server's port through this pointer.
    server_ = pages.server;
    window_ = pages.window;
    // The one extra page is the workbench at "/": six chat pages make seven to wait for. Without a
    // window nothing could load, so the wait is skipped and SetUp reports the missing display for
    // each test.
    if (window_) test::wait_pages_loaded(is_ours, kChatPages.size() + 1);
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
  }

  static bool is_ours(const std::string& url) {
    return url == fmt::format("http://127.0.0.1:{}/", server_->port()) ||
           url.starts_with(fmt::format("http://localhost:{}/stable-abc/", server_->port()));
  }

  // Fills the workbench's tab area (a fixture, or "" for no tab bar at all).
  static void set_tab_area(const std::string& html) {
    // The script goes to every frame, and only one that holds the td-tabs element answers "set";
    // the others answer an empty string. Dumping the HTML as JSON turns it into a quoted script
    // literal, so its quotes and line breaks cannot end the string early. Only the element's
    // content is replaced, so a later test can fill it again even after "".
    const std::string script = "(function(h){var t=document.getElementById('td-tabs');if(!t)return '';t.innerHTML=h;"
                               "return 'set';})(" + json(html).dump() + ")";
    // Asking again is harmless, since each round assigns the same HTML. After five rounds without
    // a "set" the failure is recorded, but the calling test goes on.
    for (int round = 0; round < 5; ++round) {
      for (const auto& answer : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5))) {
        if (answer.value == "set") return;
      }
    }
    ADD_FAILURE() << "the workbench did not take its tab area";
  }

  // One chat page's answer (a frame may miss a round on a loaded machine: asked again).
  static json page_answer(const std::string& script, const std::string& page) {
    for (int round = 0; round < 5; ++round) {
      for (const auto& answer : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5))) {
        if (is_ours(answer.url) && answer.url.ends_with("/stable-abc/" + page + ".html")) {
          // Text that is not JSON becomes a discarded value instead of an exception, and is
          // returned without another round; the caller's comparison then fails.
          return json::parse(answer.value, nullptr, false);
        }
      }
    }
    // A page that stayed silent for all five rounds gives null, which equals none of the objects
    // the tests expect, so silence cannot pass for a refusal.
    return nullptr;
  }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

// The index runs on across the groups (0 to 3) instead of restarting in each. Two tabs are active
// at once, and the tab with a blank label keeps its place in the list.
TEST_F(ClaudePageScriptsTest, TabBarListsEveryGroupsTabsInOrder) {
  set_tab_area(fixture("tabs-two-groups.html"));
  const json tabs = answer_of(run_async(claude_list_tabs(td::test::installed_frame_bus())));
  const json expected = json::parse(R"({"ok":true,"count":4,"tabs":[
      {"index":0,"label":"Fix login","active":true,"dirty":false},
      {"index":1,"label":"main.cpp","active":false,"dirty":true},
      {"index":2,"label":"","active":false,"dirty":false},
      {"index":3,"label":"Plan","active":true,"dirty":false}]})");
  EXPECT_EQ(tabs, expected);
}

// A bar without tabs is a success with count 0, while a missing bar is a refusal.
TEST_F(ClaudePageScriptsTest, AnEmptyTabBarAndNoTabBar) {
  set_tab_area(fixture("tabs-empty.html"));
  EXPECT_EQ(answer_of(run_async(claude_list_tabs(td::test::installed_frame_bus()))), json::parse(R"({"ok":true,"count":0,"tabs":[]})"));

  set_tab_area("");
  // Every frame answers that it has no tab bar; the caller sees the finder's error, never the reason.
  EXPECT_EQ(page_answer(std::string(claude_tab_bar_script()), "claude-a"),
            json::parse(R"({"ok":false,"tabs":[],"reason":"workbench-not-rendered"})"));
  const auto refused = run_async(claude_list_tabs(td::test::installed_frame_bus()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, RefusalCode::no_tab_bar);
  // The refusal still carries an empty tabs array, so its JSON has the same list key as a success.
  EXPECT_EQ(refused.error().answer(), json({{"ok", false}, {"tabs", json::array()}, {"error", std::string(kNoTabBar)}}));
}

TEST_F(ClaudePageScriptsTest, RichProbeReadsTheLargestBoxAndThePage) {
  EXPECT_EQ(page_answer(claude_rich_compose_script(), "claude-a"),
            json::parse(R"({"hasInput":true,"title":"Fix login","firstUser":"Please fix the login page",
                            "compose":"large draft","msgs":4,"rcActive":true,
                            "rcUrl":"https://claude.ai/code/session_Ab-1_z9"})"));
  // Known by its hint text; a text area's value; Remote Control disconnected gives no address.
  EXPECT_EQ(page_answer(claude_rich_compose_script(), "claude-b"),
            json::parse(R"({"hasInput":true,"title":"Plan the release","firstUser":"","compose":"typed text",
                            "msgs":0,"rcActive":false,"rcUrl":""})"));
}

// On the page where the rich probe reads "large draft", the light one reads "small draft" and
// leaves the first message, the message count and the Remote Control fields at their empty values.
// The contexts probe reads the large box too, but answers with two keys only.
TEST_F(ClaudePageScriptsTest, LightAndContextsProbes) {
  EXPECT_EQ(page_answer(claude_light_compose_script(), "claude-a"),
            json::parse(R"({"hasInput":true,"title":"Fix login","firstUser":"","compose":"small draft","msgs":0,
                            "rcActive":false,"rcUrl":""})"));
  EXPECT_EQ(page_answer(claude_contexts_compose_script(), "claude-a"),
            json::parse(R"({"hasInput":true,"compose":"large draft"})"));
}

TEST_F(ClaudePageScriptsTest, OtherAgentsPagesAndUnusableBoxesAreRefused) {
  // The comparison is with the whole object, so a refusal that also carried a title or draft text
  // would fail.
  const json none = {{"hasInput", false}};
  for (const auto& script : {claude_rich_compose_script(), claude_light_compose_script(), claude_contexts_compose_script()}) {
    for (const char* page : {"kimi", "codex", "gemini", "narrow"}) EXPECT_EQ(page_answer(script, page), none) << page;
  }
}

TEST_F(ClaudePageScriptsTest, ConversationsAndContextsOverTheLiveFrames) {
  set_tab_area(fixture("tabs-two-groups.html"));
  // The real probe and tab bar; no extension answers (the client finds none on the one port it
  // looks at) and the workspace runs no session index.
  workspace::reset_extension_ports();
  base::ScopedInstall<workspace::ExtensionSettings> no_extension(
      workspace::extension_settings(), [](workspace::ExtensionSettings& settings) {
        settings.candidates = {testing_support::free_port()};
        settings.port_files = {};
      });
  // The optional holds a result whose content is an error, which is different from an empty
  // optional. The conversation list must still come back when the exec fails like this.
  const SessionScriptRunner no_workspace{
      .run = [](std::string, std::string,
                std::chrono::milliseconds) -> boost::asio::awaitable<std::optional<workspace::ExecResult>> {
        co_return workspace::ExecResult(std::unexpected(std::string("no workspace")));
      }};
  const json answer = run_async(claude_conversations(td::test::installed_frame_bus(), process_extension_client(), true, false, no_workspace));
  ASSERT_EQ(answer["count"], 4) << answer.dump(1);
  // Rows follow the tab bar's order. The first and last tabs are joined with the pages claude-a
  // and claude-b, and the page's title wins: the tab "Plan" is listed as "Plan the release". The
  // second has no loaded chat and keeps its tab label, and the blank label becomes "Untitled".
  const json& rows = answer["conversations"];
  EXPECT_EQ(rows[0]["title"], "Fix login");
  EXPECT_EQ(rows[0]["loaded"], true);
  EXPECT_EQ(rows[0]["compose_text"], "large draft");
  EXPECT_EQ(rows[0]["msg_count"], 4);
  EXPECT_EQ(rows[0]["remote_control_url"], "https://claude.ai/code/session_Ab-1_z9");
  EXPECT_EQ(rows[1]["loaded"], false);
  EXPECT_EQ(rows[1]["title"], "main.cpp");
  EXPECT_EQ(rows[2]["title"], "Untitled");
  EXPECT_EQ(rows[3]["title"], "Plan the release");
  EXPECT_EQ(rows[3]["compose_text"], "typed text");
  EXPECT_NE(rows[0]["context_id"], rows[3]["context_id"]);

  const auto contexts = run_async(claude_conversation_contexts(td::test::installed_frame_bus()));
  workspace::reset_extension_ports();
  // Of the six chat pages only claude-a and claude-b have a box the probe accepts, hence two
  // contexts.
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_LT(contexts[0].first, contexts[1].first);
  // The pairs come in ascending order of context id, which does not say which page comes first, so
  // the texts are sorted before they are compared.
  std::vector<std::string> texts = {contexts[0].second, contexts[1].second};
  std::ranges::sort(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"large draft", "typed text"}));
  for (const auto& [ctx, text] : contexts) {
    // The draft text tells which page a context belongs to; its id must then be the one the
    // conversation list gave for that row.
    const json& row = text == "large draft" ? rows[0] : rows[3];
    EXPECT_EQ(row["context_id"], ctx);
  }
}

}  // namespace
}  // namespace td::ai
