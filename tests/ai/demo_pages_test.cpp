// The demo driver's page actions through the real page evaluation in a real web view: a workbench
// fixture with the Claude open button and one Claude chat frame. The outline and its removal in
// the frame that holds each element, an element that is missing, the activity bar's stored pins in
// the page's IndexedDB (absent database, missing entry, a write) and the frame reload.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/demo/demo_calls.h"
#include "ai/demo/demo_driver.h"
#include "base/port_config.h"
#include "fixture_pages.h"
#include "support/requirement.h"
#include "support/test_clock.h"
#include "webview/eval/frame_eval.h"
#include "webview/webview_test_support.h"
#include "workspace/test_runner.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai::demo {
namespace {

using nlohmann::json;
using test::run_async;
using namespace std::chrono_literals;

class DemoPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (window_ && *window_) return;  // still open from an earlier suite of this fixture or an earlier repetition
    const test::FixturePages pages = test::open_fixture_pages(
        {{"/", test::ai_fixture("demo/workbench.html")},
         {"/stable-abc/chat.html", test::ai_fixture("demo/chat.html")}});
    server_ = pages.server;
    window_ = pages.window;
    if (window_) test::wait_pages_loaded([](const std::string& url) { return url.ends_with("/chat.html"); }, 1);
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
  }

  static json act(const std::string& action) {
    return run_async(driver().run(base::get_runtime_ports(), action, "who am i and what can i do here?"));
  }

  // The later clear of an outline waits on this clock, which moves only when a test says: a clear
  // still waiting when a test ends waits on, so both live as long as the suite's window.
  static td::test::TestClock& clock() {
    static auto& clock = *new td::test::TestClock(td::test::TestClock::Mode::manual);
    return clock;
  }
  static DemoDriver& driver() {
    static auto& panel = *new ClaudePanel({.clock = clock(),
                                           .runner = td::workspace::testing::new_test_runner(td::base::system_clock()), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()});
    static auto& chats = *new ClaudeChats({.clock = clock(), .frames = td::test::installed_frame_bus(), .extension = td::ai::process_extension_client()});
    static auto& driver =
        *new DemoDriver({.calls = program_demo_calls(panel), .clock = clock(), .panel = panel, .chats = chats});
    return driver;
  }

  // The answer of the frame whose address ends with `page` ("/" for the workbench).
  static std::string in_page(const std::string& script, const std::string& page) {
    for (int round = 0; round < 5; ++round) {
      for (auto& answer : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5))) {
        if (answer.url.ends_with(page)) return answer.value;
      }
    }
    ADD_FAILURE() << page << " did not answer";
    return {};
  }

  static std::string outline_of(const std::string& selector, const std::string& page) {
    return in_page("(function(){var e=document.querySelector(" + json(selector).dump() +
                       ");return e?[e.style.outlineWidth,e.style.outlineOffset,e.style.borderRadius,"
                       "String(!!e.__velkHl)].join('|'):'none';})()",
                   page);
  }

  // Runs an IndexedDB script (a function taking `done`) in the workbench page; its answer text.
  static std::string in_database(const std::string& body) {
    return in_page("new Promise(function(done){" + body + "})", "/");
  }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

constexpr const char* kInput = "[aria-label='Message input']";
constexpr const char* kOpen = "a[aria-label='Claude Code: Open']";
constexpr const char* kSubmit = "button[type='submit'][data-permission-mode]";

TEST_F(DemoPages, HighlightsOutlineTheElementInItsOwnFrameAndClearsTakeItOff) {
  // The clock does not move here, so the later clear cannot come between the action and the look.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"highlight-input", kInput, "/chat.html"},
      {"highlight-open", kOpen, "/"},
      {"highlight-submit", kSubmit, "/chat.html"},
  };
  for (const auto& [action, selector, page] : cases) {
    const json answer = act(action);
    EXPECT_TRUE(answer["ok"]) << action << " " << answer.dump();
    EXPECT_TRUE(answer["steps"][0]["detail"].get<std::string>().starts_with("highlighted (auto-clears 5s) (ctx="))
        << answer.dump();
    EXPECT_EQ(outline_of(selector, page), "3px|2px|4px|true") << action;
  }

  const json cleared = act("clear-highlights");
  EXPECT_TRUE(cleared["ok"]) << cleared.dump();
  for (const auto& step : cleared["steps"]) EXPECT_TRUE(step["ok"]) << step.dump();
  EXPECT_EQ(outline_of(kInput, "/chat.html"), "|||false");
  EXPECT_EQ(outline_of(kOpen, "/"), "|||false");
  EXPECT_EQ(outline_of(kSubmit, "/chat.html"), "|||false");
}

TEST_F(DemoPages, TheLaterClearTakesTheOutlineOff) {
  EXPECT_TRUE(act("highlight-submit")["ok"]);
  EXPECT_EQ(outline_of(kSubmit, "/chat.html"), "3px|2px|4px|true");
  // Its wait (and any left from an earlier test) ends once the clock has passed the pause.
  ASSERT_TRUE(clock().wait_until_waiting(1));
  clock().advance(DemoDriver::Options{}.highlight_clear);
  EXPECT_TRUE(test::pump_until([] { return outline_of(kSubmit, "/chat.html") == "|||false"; }));
}

TEST_F(DemoPages, AMissingElementIsNotFound) {
  in_page("(function(){document.querySelector('[aria-label=\"Message input\"]').setAttribute('aria-label','Gone');"
          "return 'ok';})()",
          "/chat.html");
  const json answer = act("highlight-input");
  in_page("(function(){document.querySelector('[aria-label=\"Gone\"]').setAttribute('aria-label','Message input');"
          "return 'ok';})()",
          "/chat.html");
  EXPECT_FALSE(answer["ok"]);
  ASSERT_EQ(answer["steps"].size(), 1u);
  EXPECT_TRUE(answer["steps"][0]["detail"].get<std::string>().starts_with("not found (frame/context not found"))
      << answer.dump();

  // Clearing what is not there fails only its own step.
  const json cleared = run_async(driver().run(base::get_runtime_ports(), "clear-input-highlight", ""));
  EXPECT_TRUE(cleared["ok"]);
}

TEST_F(DemoPages, TheActivityBarPinsLiveInTheEditorsStoredState) {
  const std::string drop =
      "var r=indexedDB.deleteDatabase('vscode-web-state-db-global');"
      "r.onsuccess=r.onerror=function(){done('gone')};r.onblocked=function(){done('blocked')};";
  ASSERT_EQ(in_database(drop), "gone");

  // No database: nothing to change, and none left behind.
  json answer = act("show-activitybar");
  EXPECT_FALSE(answer["ok"]);
  EXPECT_TRUE(answer["steps"][0]["detail"].get<std::string>().starts_with(R"({"err":"no pinnedViewlets2"} (ctx=)"))
      << answer.dump();
  EXPECT_TRUE(answer["steps"][1]["ok"]);  // no shell page here: the reload finds no frame and still counts
  const std::string fresh = in_database(
      "var o=indexedDB.open('vscode-web-state-db-global',1);var made=false;"
      "o.onupgradeneeded=function(){made=true;o.result.createObjectStore('ItemTable');};"
      "o.onsuccess=function(){o.result.close();done(made?'created':'existed')};o.onerror=function(){done('error')};");
  EXPECT_EQ(fresh, "created");

  // The table without the entry.
  answer = act("hide-activitybar");
  EXPECT_FALSE(answer["ok"]);
  EXPECT_TRUE(answer["steps"][0]["detail"].get<std::string>().starts_with(R"({"err":"no pinnedViewlets2"})"));

  const std::string seed = json::array({{{"id", "workbench.view.explorer"}, {"pinned", true}},
                                        {{"id", "workbench.view.search"}, {"pinned", true}},
                                        {{"id", "workbench.view.scm"}, {"pinned", false}},
                                        {{"id", "workbench.view.debug"}, {"pinned", true}}})
                               .dump();
  ASSERT_EQ(in_database("var o=indexedDB.open('vscode-web-state-db-global');o.onsuccess=function(){"
                        "var t=o.result.transaction('ItemTable','readwrite');t.objectStore('ItemTable').put(" +
                        json(seed).dump() +
                        ",'workbench.activity.pinnedViewlets2');"
                        "t.oncomplete=function(){o.result.close();done('seeded')};};"),
            "seeded");
  answer = act("hide-activitybar");
  EXPECT_TRUE(answer["ok"]) << answer.dump();
  const std::string detail = answer["steps"][0]["detail"];
  EXPECT_TRUE(detail.starts_with(
      R"({"changed":["workbench.view.search","workbench.view.debug"],"pinned":false,"wrote":true} (ctx=)"))
      << detail;
  // Read back in the frame the action wrote in (the detail names it).
  const auto ctx = std::stoll(detail.substr(detail.find("(ctx=") + 5));
  std::string text;
  for (const auto& frame : run_async(webview::frame_bus_eval_all(
           td::test::installed_frame_bus(), "new Promise(function(done){var o=indexedDB.open('vscode-web-state-db-global');o.onsuccess=function(){"
           "var g=o.result.transaction('ItemTable').objectStore('ItemTable').get('workbench.activity.pinnedViewlets2');"
           "g.onsuccess=function(){o.result.close();done(g.result)};};})",
           {ctx}, 5))) {
    text = frame.value;
  }
  const json stored = json::parse(text, nullptr, false);
  EXPECT_EQ(stored, json::parse(R"([{"id":"workbench.view.explorer","pinned":true},
    {"id":"workbench.view.search","pinned":false},{"id":"workbench.view.scm","pinned":false},
    {"id":"workbench.view.debug","pinned":false}])"));

  // Nothing left to change: still a write.
  answer = act("hide-activitybar");
  EXPECT_TRUE(answer["ok"]);
  EXPECT_TRUE(
      answer["steps"][0]["detail"].get<std::string>().starts_with(R"({"changed":[],"pinned":false,"wrote":true})"))
      << answer.dump();
  ASSERT_EQ(in_database(drop), "gone");
}

TEST_F(DemoPages, TheReloadTouchesOnlyTheEditorsFrames) {
  const auto port = base::get_runtime_ports().code_server;
  // The chat frame is served on the editor port; a frame elsewhere is left alone.
  EXPECT_EQ(in_page("(function(){var f=document.createElement('iframe');f.src='about:blank#other';"
                    "document.body.appendChild(f);return 'added';})()",
                    "/"),
            "added");
  EXPECT_EQ(in_page(demo_reload_workbench_js(port), "/"), "1");
  EXPECT_EQ(in_page(demo_reload_workbench_js(port == 65431 ? 65432 : 65431), "/"), "0");
  EXPECT_TRUE(test::wait_pages_loaded([](const std::string& url) { return url.ends_with("/chat.html"); }, 1));
}

}  // namespace
}  // namespace td::ai::demo
