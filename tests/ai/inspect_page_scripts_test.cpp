// The tab walk's tab list and the inspect highlight in a real web view over the frame bus, on a
// workbench of two groups with two chat web views (tests/fixtures/ai/inspect): which frame
// answers, which element is ringed, and selectors and ids holding quotes and backslashes. The
// inspect route runs whole too, over real HTTP, on a cached census that points at the fixture.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "ai/tabs/thread_inspection.h"
#include "core/ai/thread_cache.h"
#include "base/slot.h"
#include "control/dispatch_harness.h"
#include "fixture_pages.h"
#include "shell/window.h"
#include "support/requirement.h"
#include "support/test_clock.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "support/fresh_stores.h"
#include "support/slot_census.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;
using namespace std::chrono_literals;

std::string fixture(const std::string& name) { return test::ai_fixture("inspect/" + name); }

// Every element the highlight rings carries this outline while it is ringed.
constexpr const char* kRinged =
    "[].filter.call(document.querySelectorAll('*'),function(e){"
    "return e.style.outlineWidth==='3px'&&e.style.outlineStyle==='solid';})"
    ".map(function(e){return e.id;}).join(',')";
constexpr const char* kUnring =
    "[].forEach.call(document.querySelectorAll('*'),function(e){e.style.outline='';e.style.boxShadow='';});"
    "document.body.getAttribute('data-hacked')||''";

class InspectPageScriptsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string chat = fixture("chat.html");
    const test::FixturePages pages = test::open_fixture_pages(
        {{"/", fixture("workbench.html")},
         {"/webview-one/index.html", chat},
         {"/webview-two/host.html", fixture("host.html")},
         {"/webview-two/index.html", chat}});
    server_ = pages.server;
    window_ = pages.window;
    if (window_) test::wait_pages_loaded([](const std::string& url) { return !frame_of(url).empty(); }, 4);
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    (void)answers(kUnring);
  }

  // "workbench", "wv-one", "wv-two", "host" (wv-two's host frame), or "" for a frame of another page.
  static std::string frame_of(const std::string& url) {
    if (url == fmt::format("http://127.0.0.1:{}/", server_->port())) return "workbench";
    if (url.find("/webview-one/") != std::string::npos) return "wv-one";
    if (url.find("/webview-two/host.html") != std::string::npos) return "host";
    if (url.find("/webview-two/") != std::string::npos) return "wv-two";
    return {};
  }

  // The script's answer in each of the four frames (a frame may miss a round on a loaded machine:
  // asked again until all four answered).
  static std::map<std::string, std::string> answers(const std::string& script) {
    std::map<std::string, std::string> by_frame;
    for (int round = 0; round < 5 && by_frame.size() < 4; ++round) {
      for (const auto& answer : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5))) {
        if (const std::string frame = frame_of(answer.url); !frame.empty()) by_frame.emplace(frame, answer.value);
      }
    }
    return by_frame;
  }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(InspectPageScriptsTest, WalkListsTheWorkbenchTabsGroupByGroup) {
  const auto by_frame = answers(walk_tabs_script());
  const json expected{{"ok", true},
                      {"groups",
                       {{{{"label", "Claude Code"}, {"ai", true}},
                         {{"label", "main.py"}, {"ai", false}},
                         {{"label", "Settings"}, {"ai", false}},
                         {{"label", "Fix the flaky login test before the rele"}, {"ai", true}},
                         {{"label", ""}, {"ai", false}}},
                        {{{"label", "codex"}, {"ai", true}}, {{"label", "Welcome"}, {"ai", false}}}}}};
  ASSERT_TRUE(by_frame.contains("workbench"));
  EXPECT_EQ(json::parse(by_frame.at("workbench"), nullptr, false), expected);
  // The chat web views have editor groups of their own, but are no workbench.
  EXPECT_EQ(by_frame.at("wv-one"), "");
  EXPECT_EQ(by_frame.at("wv-two"), "");
  EXPECT_EQ(by_frame.at("host"), "");
  // The walk's own reading of that answer: position keys in order.
  std::vector<std::string> tids;
  for (const WalkTab& tab : walk_tabs_of(expected)) tids.push_back(tab.tid);
  EXPECT_EQ(tids, (std::vector<std::string>{"g0t0", "g0t1", "g0t2", "g0t3", "g0t4", "g1t0", "g1t1"}));
}

TEST_F(InspectPageScriptsTest, HighlightRingsOneElementInTheRightFrame) {
  const std::string logged = R"({"td_inspect":true,"ok":true,"logged":true})";
  const std::string nothing = R"({"td_inspect":true,"ok":false,"error":"selector matched nothing"})";
  struct Case {
    const char* name;
    InspectTarget target;
    std::map<std::string, std::string> answers;  // by frame
    std::map<std::string, std::string> ringed;   // element ids by frame
  };
  const std::vector<Case> cases{
      {"the composer of one chat web view", {"composer", "textarea.composer", "wv-one"},
       {{"workbench", ""}, {"wv-one", logged}, {"wv-two", ""}, {"host", ""}}, {{"wv-one", "composer"}}},
      {"a send button recorded with a position suffix", {"submit", "button.send:nth-match-2", "wv-two"},
       {{"workbench", ""}, {"wv-one", ""}, {"wv-two", logged}, {"host", nothing}}, {{"wv-two", "send"}}},
      {"a selector holding a quote, double quotes and a backslash",
       {"composer", R"(div[data-name="it's \"x\" \\ y"])", "wv-one"},
       {{"workbench", ""}, {"wv-one", logged}, {"wv-two", ""}, {"host", ""}}, {{"wv-one", "odd"}}},
      {"a selector that tries to leave its string matches nothing",
       {"composer", "'); document.body.setAttribute('data-hacked','1'); ('", "wv-one"},
       {{"workbench", ""}, {"wv-one", nothing}, {"wv-two", ""}, {"host", ""}}, {}},
      {"a web view id that tries to leave its string names no frame",
       {"composer", "textarea", "wv-one') >= 0) { document.body.setAttribute('data-hacked','1'); } if (('"},
       {{"workbench", ""}, {"wv-one", ""}, {"wv-two", ""}, {"host", ""}}, {}},
      {"a tab by its position, only in the workbench", {"tab", ".tab", "wv-one", 1, 1},
       {{"workbench", logged}, {"wv-one", ""}, {"wv-two", ""}, {"host", ""}}, {{"workbench", "t-walkthrough"}}},
      {"a tab past the end falls back to its selector", {"tab", "#t-settings", "", 0, 9},
       {{"workbench", logged}, {"wv-one", ""}, {"wv-two", ""}, {"host", ""}}, {{"workbench", "t-settings"}}},
      {"a tab found neither way", {"tab", "#nothing", "", 5, 0},
       {{"workbench", nothing}, {"wv-one", ""}, {"wv-two", ""}, {"host", ""}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answers(inspect_highlight_script(c.target)), c.answers);
    std::map<std::string, std::string> ringed;
    for (const auto& [frame, ids] : answers(kRinged)) {
      if (!ids.empty()) ringed.emplace(frame, ids);
    }
    EXPECT_EQ(ringed, c.ringed);
    for (const auto& [frame, hacked] : answers(kUnring)) EXPECT_EQ(hacked, "") << frame;
  }
}

// The whole route on the fixture: the census is the cached one, the chat frame answers through
// the collection of every editor frame (its host frame's "matched nothing" is not taken), and the
// developer tools open on the "td" web view.
TEST_F(InspectPageScriptsTest, InspectRouteRingsTheComposerOfACachedThread) {
  td::test::TestClock clock;  // the pauses pass at once
  const CtxRoutes routes;      // no collection has recorded the chat frame
  ThreadInspection inspection({.open_devtools = &open_main_devtools,
                               .clock = clock, .cache = td::ai::process_thread_cache(),
                               .frames = test::host_frame_bus(),
                               .extension = process_extension_client(),
                               .census = td::test::slot_census_run(),
                               .ctx_routes = routes,
                               .aliases = process_sid_aliases()});
  install_thread_inspection_routes(inspection);
  td::test::fresh_thread_cache();
  const json dom{{"webview_id", "wv-two"},
                 {"composer", "textarea.composer:nth-match-1"},
                 {"submit", "button.send"},
                 {"tab", ".tab"},
                 {"tab_group", 1},
                 {"tab_index", 0},
                 {"webview_frame", "iframe[src*=\"wv-two\"]"}};
  ai_threads_cache_put(td::ai::process_thread_cache(), {{"ok", true}, {"groups", {{{"threads", {{{"tid", "g1t0"}, {"dom", dom}}}}}}}}, clock);
  test::DispatchHarness harness;

  const json composer = test::run_blocking([&] {
    return harness.post("/ai-threads/inspect", json{{"tid", "g1t0"}, {"devtools", false}}.dump()).json();
  });
  EXPECT_EQ(composer["ok"], true);
  EXPECT_EQ(composer["selector"], "textarea.composer:nth-match-1");
  EXPECT_EQ(composer["webview_frame"], "iframe[src*=\"wv-two\"]");
  EXPECT_EQ(composer["result"], json({{"td_inspect", true}, {"ok", true}, {"logged", true}}));
  EXPECT_EQ(answers(kRinged)["wv-two"], "composer");
  EXPECT_EQ(answers(kRinged)["wv-one"], "");
  EXPECT_EQ(answers(kRinged)["host"], "");

  WebKitWebInspector* inspector = webkit_web_view_get_inspector((*window_)->web_view());
  const json tab = test::run_blocking([&] {
    return harness.post("/ai-threads/inspect", json{{"tid", "g1t0"}, {"what", "tab"}}.dump()).json();
  });
  EXPECT_EQ(tab["ok"], true);
  EXPECT_EQ(tab["what"], "tab");
  EXPECT_EQ(tab["_hints"], composer["_hints"]);
  EXPECT_EQ(answers(kRinged)["workbench"], "t-codex");
  EXPECT_TRUE(test::pump_until([&] { return webkit_web_inspector_get_web_view(inspector) != nullptr; }));
  webkit_web_inspector_close(inspector);
  td::test::fresh_thread_cache();
}

}  // namespace
}  // namespace td::ai
