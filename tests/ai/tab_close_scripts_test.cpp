// The close-control click and the terminate question's answer in a real web view over the frame
// bus, on a workbench fixture (tests/fixtures/ai/close): exact resource names holding `"` and `\`,
// two tabs with one name, a tab without a close control, and the editor's dialogs.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/tabs/tab_close.h"
#include "fixture_pages.h"
#include "support/requirement.h"
#include "webview/eval/frame_eval.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "support/installed_frame_bus.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

// Runs the tab-close page scripts in one shared web view and checks two things for each: the
// string the script returns and the DOM events the fixture page wrote to its log. A script that
// reports a click without causing the right events therefore fails. in_page carries every script
// to the fixture's frame, and events reads the log back through it. The server and window are
// static and outlive a single test, so log and dialogs have to be cleared before each case. If no
// window could be opened, SetUp reports the missing display.
class TabCloseScriptsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (window_ || !test::start_shell()) return;  // one window for the process, also when tests repeat
    const test::FixturePages pages = test::open_fixture_pages(
        {{"/", test::ai_fixture("close/workbench.html")}},
        {.label = "td-close", .inner_size = {900, 600}, .as_code_server = false});
    server_ = pages.server;
    window_ = pages.window;
    // is_ours builds its URL from server_, so server_ must be set before this wait. Scripts sent
    // before the page has loaded would find no fixture to act on.
    if (window_) test::wait_pages_loaded(is_ours, 1);
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    in_page("document.getElementById('log').textContent = ''; document.getElementById('dialogs').innerHTML = ''; 'ok'");
  }

  static std::string page_url() { return fmt::format("http://127.0.0.1:{}/", server_->port()); }
  // The frame bus returns answers from whichever frames it reached; the exact URL, port included,
  // picks the fixture's own.
  static bool is_ours(const std::string& url) { return url == page_url(); }

  // The script's answer in the fixture page (asked again if the frame misses a round).
  static std::string in_page(const std::string& script) {
    // The first answer from the fixture ends the loop, so a script that clicks is not run again
    // once its answer has arrived.
    for (int round = 0; round < 5; ++round) {
      for (auto& answer : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5))) {
        if (is_ours(answer.url)) return answer.value;
      }
    }
    // This matches no expected answer, and events cannot parse it as JSON, so a silent page fails
    // the comparison instead of passing as an empty log.
    return "<no answer>";
  }
  // Empty lines are dropped, so a cleared log reads as [] and equals the json::array() of the
  // cases that expect no event.
  static json events() {
    return json::parse(in_page("JSON.stringify(document.getElementById('log').textContent.split('\\n')"
                               ".filter(function (l) { return l; }))"),
                       nullptr, false);
  }
  // Three plain strings make a JSON array, which compares by position: the events must come in
  // exactly this order, with none missing or extra.
  static json clicks_on(const std::string& id) {
    return {id + ":mousedown:true:true:true", id + ":mouseup:true:true:true", id + ":click:true:true:true"};
  }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(TabCloseScriptsTest, ClicksTheCloseControlOfTheFirstTabWithExactlyThatName) {
  struct Case {
    std::string resource;
    std::string answer;
    json events;
  };
  // "say" is also the start of the quoted name, so a prefix match could click the wrong tab, and
  // "SAY" shows that letter case counts. "bare" is found but has nothing to click, which differs
  // from "not-found". The last name would append to the log if it were pasted into the script
  // unquoted, so its empty event list also proves the quoting.
  const std::vector<Case> cases{
      {"file-a", "clicked", clicks_on("close-a")},
      {R"(say "hi" C:\chat\)", "clicked", clicks_on("close-quoted")},
      {"say", "clicked", clicks_on("close-say")},
      {"twin", "clicked", clicks_on("close-twin-1")},
      {"second", "clicked", clicks_on("close-second")},
      {"bare", "no-close-control", json::array()},
      {"outside", "not-found", json::array()},
      {"SAY", "not-found", json::array()},
      {"", "not-found", json::array()},
      {"'); document.getElementById('log').textContent += 'injected'; ('", "not-found", json::array()},
  };
  for (const Case& c : cases) {
    in_page("document.getElementById('log').textContent = ''; 'ok'");
    EXPECT_EQ(in_page(tab_close_script(c.resource)), c.answer) << c.resource;
    EXPECT_EQ(events(), c.events) << c.resource;
  }
  // The count comes back as text, and is taken after five successful clicks on the same page.
  EXPECT_EQ(in_page(std::string(tab_count_script())), "7");
}

TEST_F(TabCloseScriptsTest, AnswersOnlyTheTerminateQuestion) {
  struct Case {
    std::string name;
    std::string dialog;
    std::string answer;
    json events;
  };
  const std::string ask = "<div class=\"dialog-message\">Do you want to terminate running processes?</div>";
  // The question's text decides, not the button: the "Save changes" dialog has a Terminate button
  // and is still left alone. The button's label is compared whole, ignoring case and outer spaces,
  // so " Terminate " matches and "Terminate All" does not. Unlike the close control, the button
  // gets a click event alone, without mousedown or mouseup.
  const std::vector<Case> cases{
      {"no dialog", "", "no-dialog", json::array()},
      {"another question",
       R"(<div class="monaco-dialog-box"><div class="dialog-message">Save changes to notes.md?</div>)"
       R"(<a class="monaco-button" id="other">Terminate</a></div>)",
       "other-dialog", json::array()},
      {"the terminate question",
       "<div class=\"monaco-dialog-box\">" + ask +
           R"(<a class="monaco-button" id="cancel">Cancel</a><a class="monaco-button" id="go"> Terminate </a></div>)",
       "terminated", json::array({"go:click:true:true:true"})},
      {"any letter case, a plain button",
       R"(<div class="monaco-dialog-box">TERMINATE RUNNING PROCESSES?<button id="btn">terminate</button></div>)",
       "terminated", json::array({"btn:click:true:true:true"})},
      {"no button that says exactly Terminate",
       "<div class=\"monaco-dialog-box\">" + ask + R"(<a class="monaco-button" id="all">Terminate All</a></div>)",
       "no-terminate-button", json::array()},
  };
  for (const Case& c : cases) {
    // Dumping the HTML as a JSON string gives a valid JavaScript literal, with its quotes escaped.
    // Assigning it to innerHTML also removes the previous case's dialog.
    const json html = c.dialog;
    in_page("document.getElementById('log').textContent = ''; document.getElementById('dialogs').innerHTML = " +
            html.dump() + "; 'ok'");
    EXPECT_EQ(in_page(std::string(terminate_confirm_script())), c.answer) << c.name;
    EXPECT_EQ(events(), c.events) << c.name;
  }
}

}  // namespace
}  // namespace td::ai
