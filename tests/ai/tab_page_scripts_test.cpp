// Tab locating, the visible chat web views and the group-move scripts in a real web view over the
// frame bus, on a workbench of three groups (tests/fixtures/ai/tabs): resources holding `"` and
// `\`, a display:none group, and a chat frame beside the workbench that mimics its tabs and
// web views, whose answers must never be taken.

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/pages/visible_webviews.h"
#include "ai/pages/workbench_eval.h"
#include "ai/tabs/group_placement.h"
#include "ai/tabs/tab_locate.h"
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
using Spot = std::pair<std::int64_t, std::int64_t>;

std::string fixture(const std::string& name) { return test::ai_fixture("tabs/" + name); }

constexpr const char* kQuoted = R"(say "hi" C:\chat\")";

class TabPageScriptsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const test::FixturePages pages = test::open_fixture_pages({{"/", fixture("workbench.html")},
                                                               {"/stable-abc/chat.html", fixture("chat.html")},
                                                               {"/stable-abc/blank.html", fixture("blank.html")}},
                                                              {.close_control_port = true});
    server_ = pages.server;
    window_ = pages.window;
    if (window_) test::wait_pages_loaded([](const std::string& url) { return is_workbench(url) || is_chat(url); }, 2);
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
  }

  static bool is_workbench(const std::string& url) {
    return url == fmt::format("http://127.0.0.1:{}/", server_->port());
  }
  static bool is_chat(const std::string& url) { return url.find("/stable-abc/chat.html") != std::string::npos; }

  // The script's answer in the workbench and in the chat frame (a frame may miss a round on a
  // loaded machine: asked again until both answered).
  static std::pair<std::optional<std::string>, std::optional<std::string>> both_answers(const std::string& script) {
    std::optional<std::string> workbench, chat;
    for (int round = 0; round < 5 && !(workbench && chat); ++round) {
      for (const auto& answer : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5))) {
        if (is_workbench(answer.url)) workbench = answer.value;
        if (is_chat(answer.url)) chat = answer.value;
      }
    }
    return {workbench, chat};
  }

  static std::string workbench(const std::string& script) {
    return run_async(ai_threads_workbench_eval(test::host_frame_bus(), {}, script)).value_or("<no answer>");
  }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
  // The test shell's frame bus, as the program hands it to the owners that read the tabs.
  const webview::FrameBus bus_ = test::host_frame_bus();
};

TEST_F(TabPageScriptsTest, LocatesTheFirstTabWithAResourceInDocumentOrder) {
  struct Case {
    std::string resource;
    Spot group_and_count;
    Spot position;
  };
  const std::vector<Case> cases = {
      {"plain", {0, 3}, {0, 0}},
      {kQuoted, {0, 3}, {0, 1}},  // a quote and backslashes reach the page as a JSON literal
      {"dup", {0, 3}, {0, 3}},    // the same resource in two groups: the first in document order
      {"front", {1, 3}, {1, 1}},
      {"hidden-tab", {2, 3}, {2, 0}},  // a display:none group still counts and is still searched
      {"missing", {-1, 3}, {-1, -1}},
      {"'];alert(1);//", {-1, 3}, {-1, -1}},
  };
  // A loaded machine can leave the workbench's answer out of a round (read as -1): ask a few
  // times before judging; a wrong answer stays wrong however often it is asked.
  const auto settled = [](const auto& ask, const Spot& wanted) {
    Spot got = ask();
    for (int round = 1; round < 5 && got != wanted; ++round) got = ask();
    return got;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settled([&] { return run_async(ai_threads_locate_tab(bus_, c.resource)); }, c.group_and_count), c.group_and_count)
        << c.resource;
    EXPECT_EQ(settled([&] { return run_async(ai_threads_locate_tab_pos(bus_, c.resource)); }, c.position), c.position)
        << c.resource;
  }
}

TEST_F(TabPageScriptsTest, ListsEveryTabsResourceKeepingTheirPlaces) {
  const std::vector<std::string> expected = {"plain", kQuoted, "", "dup", "dup", "front", "hidden-tab"};
  EXPECT_EQ(run_async(ai_threads_tab_resources_opt(bus_)), std::optional(expected));
  EXPECT_EQ(run_async(ai_threads_tab_resources(bus_)), expected);
}

TEST_F(TabPageScriptsTest, WithoutEditorGroupsNothingIsFound) {
  // The scripts run against an empty document standing in for a workbench that has no groups.
  const std::string empty_doc =
      "(function(script){var doc=document.implementation.createHTMLDocument('x');"
      "return (new Function('document','return '+script))(doc);})";
  EXPECT_EQ(workbench(empty_doc + "(" + json(tab_locate_script("plain")).dump() + ")"), "-1,0");
  EXPECT_EQ(workbench(empty_doc + "(" + json(tab_locate_pos_script("plain")).dump() + ")"), "-1,-1");
  EXPECT_EQ(workbench(empty_doc + "(" + json(std::string(active_group_script())).dump() + ")"), "-1");
}

TEST_F(TabPageScriptsTest, VisibleWebviewsAreTheWorkbenchsShownIframesOnly) {
  const std::vector<std::string> expected = {"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa",
                                             "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb",
                                             "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee"};
  EXPECT_EQ(run_async(visible_webview_ids(test::host_frame_bus())), expected);
  // The chat frame has a web-view iframe of its own but is not the workbench: it answers "".
  const auto [in_workbench, in_chat] = both_answers(std::string(visible_webviews_script()));
  EXPECT_EQ(in_chat, std::optional<std::string>(""));
  EXPECT_EQ(read_visible_webview_ids(in_workbench), expected);
}

TEST_F(TabPageScriptsTest, ActiveGroupAndActiveTabChecks) {
  EXPECT_EQ(run_async(ai_threads_active_group(bus_)), 1);
  struct Case {
    std::string resource;
    std::string answer;
  };
  // "plain" is the active tab of an inactive group; "dup" is found first there too, inactive.
  for (const auto& c : std::vector<Case>{{"front", "yes"}, {"plain", "no"}, {"dup", "no"}, {"missing", "no"}}) {
    const auto [in_workbench, in_chat] = both_answers(group_tab_active_script(c.resource));
    EXPECT_EQ(in_workbench, std::optional(c.answer)) << c.resource;
    EXPECT_EQ(in_chat, std::optional<std::string>("")) << c.resource;  // it would say "yes" for "front"
  }
}

TEST_F(TabPageScriptsTest, ClickPressesTheTabInTheWorkbenchAndNowhereElse) {
  (void)workbench("document.body.removeAttribute('data-presses'),''");
  const auto [clicked, chat_click] = both_answers(group_tab_click_script(kQuoted));
  EXPECT_EQ(clicked, std::optional<std::string>("clicked"));
  EXPECT_EQ(chat_click, std::optional<std::string>(""));
  EXPECT_EQ(workbench("document.body.getAttribute('data-presses')"), "down:quoted click:quoted");

  const auto [gone, chat_gone] = both_answers(group_tab_click_script("missing"));
  EXPECT_EQ(gone, std::optional<std::string>("gone"));
  EXPECT_EQ(chat_gone, std::optional<std::string>(""));
  EXPECT_EQ(workbench("document.body.getAttribute('data-presses')"), "down:quoted click:quoted");  // no further press
}

}  // namespace
}  // namespace td::ai
