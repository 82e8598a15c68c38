// The Claude tab housekeeping scripts in a real web view over the frame bus, on a workbench
// fixture (tests/fixtures/ai/claudetabs): the group layout, the scratch-tab reaper with its
// survivors and skipped tabs, and the web view in front of the focused group. A chat frame beside
// the workbench mimics its groups and a scratch tab; its answers are never taken and nothing in
// it is clicked.

#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_open_highlight.h"
#include "ai/claude/claude_tab_actions.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "fixture_pages.h"
#include "support/requirement.h"
#include "support/test_clock.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

constexpr const char* kWebViewA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* kWebViewB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

class ClaudeTabScriptsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (window_ || !test::start_shell()) return;
    const test::FixturePages pages =
        test::open_fixture_pages({{"/", test::ai_fixture("claudetabs/workbench.html")},
                                  {"/stable-abc/chat.html", test::ai_fixture("claudetabs/chat.html")}},
                                 {.label = "td-claudetabs", .inner_size = {1000, 600}, .close_control_port = true});
    server_ = pages.server;
    window_ = pages.window;
    if (window_) test::wait_pages_loaded([](const std::string& url) { return is_workbench(url) || is_chat(url); }, 3);
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
  }

  static bool is_workbench(const std::string& url) {
    return url == fmt::format("http://127.0.0.1:{}/", server_->port());
  }
  static bool is_chat(const std::string& url) { return url.find("/stable-abc/chat.html") != std::string::npos; }

  // Each frame's answer to the script, by its address (asked again if a frame misses a round).
  static std::map<std::string, std::string> in_frames(const std::string& script) {
    std::map<std::string, std::string> answers;
    for (int round = 0; round < 5 && answers.size() < 3; ++round) {
      for (const auto& answer : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5))) {
        if (is_workbench(answer.url) || is_chat(answer.url)) answers[answer.url] = answer.value;
      }
    }
    return answers;
  }
  static std::string in_workbench(const std::string& script) {
    for (const auto& [url, value] : in_frames(script))
      if (is_workbench(url)) return value;
    return "<no answer>";
  }
  static std::string chat_clicks() {
    std::string clicks;
    for (const auto& [url, value] : in_frames("document.body.getAttribute('data-clicks') || ''"))
      if (is_chat(url)) clicks += value;
    return clicks;
  }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
  ClaudeOpenHighlight highlight_{{.clock = base::system_clock(), .frames = test::host_frame_bus()}};
};

TEST_F(ClaudeTabScriptsTest, ReadsTheWorkbenchLayoutNeverTheChatFrames) {
  EXPECT_EQ(run_async(claude_editor_groups(td::test::installed_frame_bus())),
            (std::vector<EditorGroupRow>{{0, false, false}, {1, false, true}, {2, true, false}}));
  // Every frame was asked; the chat frames said they are no workbench.
  for (const auto& [url, value] : in_frames(std::string(editor_groups_script()))) {
    if (is_chat(url)) {
      EXPECT_EQ(value, R"({"ok":false})") << url;
    }
  }
  EXPECT_EQ(in_workbench(std::string(tab_group_counts_script())), R"({"ok":true,"counts":[10,1,0]})");
}

TEST_F(ClaudeTabScriptsTest, TheFrontWebViewOfTheFocusedGroupAndEachFramesOwnId) {
  EXPECT_EQ(run_async(claude_active_webview(td::test::installed_frame_bus())), kWebViewB);
  in_workbench("document.getElementById('g1').classList.remove('active');"
               "document.getElementById('g0').classList.add('active'); 'ok'");
  EXPECT_EQ(run_async(claude_active_webview(td::test::installed_frame_bus())), kWebViewA);
  in_workbench("document.getElementById('g0').classList.remove('active');"
               "document.getElementById('g2').classList.add('active'); 'ok'");
  EXPECT_EQ(run_async(claude_active_webview(td::test::installed_frame_bus())), "");
  // A hidden chat frame is not in front.
  in_workbench("document.getElementById('g2').classList.remove('active');"
               "document.getElementById('g1').classList.add('active');"
               "document.querySelector('#" + std::string(kWebViewB) + " iframe').style.visibility = 'hidden'; 'ok'");
  EXPECT_EQ(run_async(claude_active_webview(td::test::installed_frame_bus())), "");
  in_workbench("document.querySelector('#" + std::string(kWebViewB) + " iframe').style.visibility = ''; 'ok'");

  std::set<std::string> ids;
  for (const auto& [url, value] : in_frames(std::string(frame_webview_id_script()))) {
    if (is_chat(url)) ids.insert(value);
    else EXPECT_EQ(value, "") << url;
  }
  EXPECT_EQ(ids, (std::set<std::string>{kWebViewA, kWebViewB}));
}

// The highlight's marks in each frame: (button classes with td-open-hl, callouts, style sheets).
std::string marks_script() {
  return "[document.querySelectorAll('.td-open-hl').length, document.querySelectorAll('#td-open-hl-tip').length,"
         " document.querySelectorAll('#td-claude-open-hl').length].join(',')";
}

TEST_F(ClaudeTabScriptsTest, HighlightsTheWorkbenchOpenButtonAndClearsOneCalloutAtATime) {
  const json first = answer_of(run_async(highlight_.show(3600)));
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["found"], true);
  EXPECT_EQ(first["cleanup_after_secs"], 3600);
  EXPECT_TRUE(first["contextIndex"].is_number_unsigned()) << first;
  EXPECT_EQ(in_workbench("document.getElementById('open-btn').className"), "action-label td-open-hl");
  EXPECT_EQ(in_workbench("document.getElementById('td-open-hl-tip').textContent"), "Open new Claude chats here");
  // Centre 990 px in a 1000 px viewport, a 200 px callout: kept 8 px inside, the arrow on the button.
  EXPECT_EQ(in_workbench("var t = document.getElementById('td-open-hl-tip');"
                         "var b = document.getElementById('open-btn').getBoundingClientRect();"
                         "t.style.left + ' ' + t.style.getPropertyValue('--td-arrow-left') + ' ' +"
                         " (t.style.top === Math.round(b.bottom + 10) + 'px')"),
            "792px 188px true");
  EXPECT_EQ(answer_of(run_async(highlight_.show(3600)))["ok"], true);
  for (const auto& [url, marks] : in_frames(marks_script())) EXPECT_EQ(marks, is_chat(url) ? "0,0,0" : "1,2,1") << url;

  EXPECT_TRUE(run_async(highlight_.clear()));
  EXPECT_EQ(in_workbench(marks_script()), "0,1,0");
  EXPECT_TRUE(run_async(highlight_.clear()));
  EXPECT_FALSE(run_async(highlight_.clear()));
  // A page that only still holds the style sheet loses it, yet nothing counts as removed.
  in_workbench("var s = document.createElement('style'); s.id = 'td-claude-open-hl'; document.head.appendChild(s); 'ok'");
  EXPECT_FALSE(run_async(highlight_.clear()));
  EXPECT_EQ(in_workbench(marks_script()), "0,0,0");
  // Neither hour-long clean-up outlives the clear: the second highlight ended the first's, the
  // clear the second's, so no old clean-up can take down a highlight put up later.
  EXPECT_TRUE(base::wait_for_spawned_tasks(std::chrono::seconds(30)));
}

TEST_F(ClaudeTabScriptsTest, FindsTheOpenButtonByItsLabelTitleOrText) {
  struct Case {
    const char* name;
    std::string toolbar;
    std::string answer;
    std::string lit;  // the id of the highlighted element
  };
  const Case cases[] = {
      {"exact label wins over an earlier near one",
       R"(<a class="action-label" id="near" aria-label="Claude Code: Open in New Tab"></a>)"
       R"(<a class="action-label" id="exact" aria-label="Claude Code: Open"></a>)",
       "HIGHLIGHTED", "exact"},
      {"a label with both words", R"(<a class="action-label" id="near" aria-label="Claude Code: Open in New Tab"></a>)",
       "HIGHLIGHTED", "near"},
      {"a title when there is no label", R"(<span role="button" id="titled" title="CLAUDE CODE: OPEN"></span>)",
       "HIGHLIGHTED", "titled"},
      {"the text last", R"(<div class="action-label" id="texted">Open in Claude Code</div>)", "HIGHLIGHTED", "texted"},
      {"any label naming claude", R"(<a class="action-label" id="any" aria-label="Claude chats"></a>)", "HIGHLIGHTED",
       "any"},
      {"the last rule reads labels only", R"(<a class="action-label" id="t" title="Claude chats"></a>)", "NOT_FOUND",
       ""},
      {"nothing", R"(<a class="action-label" id="other" aria-label="Search"></a>)", "NOT_FOUND", ""},
  };
  for (const Case& c : cases) {
    in_workbench("document.getElementById('toolbar').innerHTML = " + json(c.toolbar).dump() + "; 'ok'");
    EXPECT_EQ(in_workbench(std::string(open_highlight_script())), c.answer) << c.name;
    EXPECT_EQ(in_workbench("var e = document.querySelector('.td-open-hl'); e ? e.id : ''"), c.lit) << c.name;
    in_workbench(std::string(open_highlight_clear_script()));
  }
  in_workbench("document.getElementById('toolbar').innerHTML = "
               "'<a class=\"action-label\" id=\"open-btn\" aria-label=\"Claude Code: Open\"></a>'; 'ok'");
}

TEST_F(ClaudeTabScriptsTest, TheHighlightRoutesReadTheDurationAndClearOnce) {
  test::DispatchHarness harness;
  install_claude_highlight_routes(highlight_);
  // The routes evaluate in the page, which answers only while the main loop turns.
  auto post = [&harness](const char* path, std::optional<std::string> body = std::nullopt) {
    return test::run_blocking([&] { return harness.send("POST", path, body).json(); });
  };
  struct Case {
    const char* body;
    std::uint64_t secs;
  };
  for (const Case& c : {Case{R"({"duration_secs":"5"})", 8}, Case{R"({"duration_secs":-3})", 8},
                        Case{"{}", 8}, Case{R"({"duration_secs":3600})", 3600}}) {
    json answer = post("/claude/highlight-open-button", std::string(c.body));
    EXPECT_EQ(answer["cleanup_after_secs"], c.secs) << c.body;
    EXPECT_EQ(answer["_hints"]["related"],
              (json{"/claude/clear-open-highlight", "/claude/open", "/claude/start-auth"}));
    run_async(highlight_.clear());
  }
  ASSERT_EQ(post("/claude/highlight-open-button", R"({"duration_secs":3600})")["ok"],
            true);
  const std::string note =
      "Removes the Claude Open-button glow + callout bubble. cleared:false means there was nothing to remove "
      "(already gone).";
  EXPECT_EQ(post("/claude/clear-open-highlight"),
            (json{{"ok", true}, {"cleared", true}, {"_hints", {{"note", note}}}}));
  EXPECT_EQ(post("/claude/clear-open-highlight")["cleared"], false);
  // Without a button: the failure answer, still with the hints.
  in_workbench("document.getElementById('toolbar').innerHTML = ''; 'ok'");
  json missing = post("/claude/highlight-open-button");
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["found"], false);
  EXPECT_EQ(missing["error"], "Could not find the 'Claude Code: Open' button in VS Code");
  in_workbench("document.getElementById('toolbar').innerHTML = "
               "'<a class=\"action-label\" id=\"open-btn\" aria-label=\"Claude Code: Open\"></a>'; 'ok'");
}

TEST_F(ClaudeTabScriptsTest, ACleanupTaskClearsTheHighlightAfterItsDuration) {
  ASSERT_EQ(answer_of(run_async(highlight_.show(0)))["ok"], true);
  EXPECT_TRUE(test::pump_until([] { return in_workbench(marks_script()) == "0,0,0"; }));
}

TEST_F(ClaudeTabScriptsTest, TheCleanupThatFiresTakesDownEveryCalloutStillUp) {
  test::DispatchHarness harness;
  install_claude_highlight_routes(highlight_);
  auto post = [&harness](const char* path, std::string body = "{}") {
    return test::run_blocking([&] { return harness.send("POST", path, body).json(); });
  };
  // The second highlight ends the first's hour-long clean-up; its own, due at once, takes down both
  // callouts rather than leaving the first over the editor for good.
  ASSERT_EQ(post("/claude/highlight-open-button", R"({"duration_secs":3600})")["ok"], true);
  ASSERT_EQ(post("/claude/highlight-open-button", R"({"duration_secs":0})")["ok"], true);
  EXPECT_TRUE(test::pump_until([] { return in_workbench(marks_script()) == "0,0,0"; }));

  // A clear on request that leaves a callout up counts it still: the next clean-up takes both.
  ASSERT_EQ(post("/claude/highlight-open-button", R"({"duration_secs":3600})")["ok"], true);
  ASSERT_EQ(post("/claude/highlight-open-button", R"({"duration_secs":3600})")["ok"], true);
  EXPECT_EQ(post("/claude/clear-open-highlight")["cleared"], true);
  EXPECT_EQ(in_workbench(marks_script()), "0,1,0");
  ASSERT_EQ(post("/claude/highlight-open-button", R"({"duration_secs":0})")["ok"], true);
  EXPECT_TRUE(test::pump_until([] { return in_workbench(marks_script()) == "0,0,0"; }));
  EXPECT_TRUE(base::wait_for_spawned_tasks(std::chrono::seconds(30)));
}

// The clean-up waits on the clock the highlight was handed, and not a moment less than its time.
TEST_F(ClaudeTabScriptsTest, TheCleanupWaitsOnTheHighlightsOwnClock) {
  test::TestClock clock(test::TestClock::Mode::manual);
  ClaudeOpenHighlight highlight({.clock = clock, .frames = test::host_frame_bus()});
  ASSERT_EQ(answer_of(run_async(highlight.show(60)))["ok"], true);
  ASSERT_TRUE(clock.wait_until_waiting(1));
  clock.advance(std::chrono::seconds(59));
  EXPECT_NE(in_workbench(marks_script()), "0,0,0");
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(test::pump_until([] { return in_workbench(marks_script()) == "0,0,0"; }));
  EXPECT_TRUE(base::wait_for_spawned_tasks(std::chrono::seconds(30)));
}

// Last: it closes tabs of the fixture.
TEST_F(ClaudeTabScriptsTest, ReaperClosesCleanScratchTabsAndReportsTheRest) {
  const json answer = answer_of(run_async(claude_close_untitled_tabs(td::test::installed_frame_bus(), process_extension_client(), base::system_clock())));
  EXPECT_EQ(answer, (json{{"ok", true},
                          {"closed", {"Untitled-3", "Welcome"}},
                          {"click_survivors", {"Untitled-1"}},
                          {"skipped", {"Untitled-4 (dirty)", "Untitled-5 (webview)"}}}));
  EXPECT_EQ(in_workbench("document.body.getAttribute('data-clicks')"), "u3 u1 welcome ");
  EXPECT_EQ(chat_clicks(), "");
  const json labels = json::parse(in_workbench(std::string(tab_labels_script())), nullptr, false);
  EXPECT_EQ(labels["labels"], (json{"notes.md", "Untitled-4", "Untitled", "Untitled-2 copy", "Untitled-5",
                                    "Untitled-1", "Welcome", "Untitled-8", "Claude Code"}));
  // Once more: only the survivor is clicked again, and it survives again.
  EXPECT_EQ(answer_of(run_async(claude_close_untitled_tabs(td::test::installed_frame_bus(), process_extension_client(), base::system_clock())))["click_survivors"], json({"Untitled-1"}));
  EXPECT_EQ(chat_clicks(), "");
}

}  // namespace
}  // namespace td::ai
