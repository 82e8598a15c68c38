// The Kimi History picker, the Explorer guard and tab keep's input hook in a real web view: a
// small workbench page with a side bar, an activity bar and a Kimi chat frame whose History list,
// like Kimi's own, opens on pointer events only. The scripts travel the roads the jobs use: the
// editor-frame search and the workbench evaluation.

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/mirror/kimi_restore.h"
#include "ai/mirror/mirror_page_scripts.h"
#include "ai/mirror/page_jobs.h"
#include "ai/mirror/scripts.h"
#include "ai/mirror/tab_keep.h"
#include "fixture_pages.h"
#include "support/installed_frame_bus.h"
#include "support/requirement.h"
#include "webview/eval/frame_eval.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

constexpr const char* kKimiId = "0a1b2c3d-4444-4aaa-8bbb-cccccccccccc";
constexpr const char* kHiddenId = "99999999-9999-4999-8999-999999999999";

// The side bar starts open on the Explorer, as the editor restores it; the activity bar's Explorer
// action toggles it, as the editor's does.
constexpr const char* kWorkbench = R"HTML(<!doctype html><html><head><title>code-server</title></head>
<body><div class="monaco-workbench">
<div class="activitybar"><div class="action-item"><a class="action-label" aria-label="Search">S</a></div>
  <div class="action-item"><a class="action-label" aria-label="Explorer (Ctrl+Shift+E)" id="explorer">E</a></div></div>
<div class="part sidebar" style="width:200px;height:300px">
  <div class="composite title"><div class="title-label"><h2> EXPLORER </h2></div></div></div>
<iframe style="width:400px;height:300px" src="http://localhost:{port}/stable-t/kimi.html?id=0a1b2c3d-4444-4aaa-8bbb-cccccccccccc&amp;v=1"></iframe>
<div style="display:none"><iframe src="http://localhost:{port}/stable-t/kimi.html?id=99999999-9999-4999-8999-999999999999"></iframe></div>
</div>
<script>
  document.getElementById('explorer').addEventListener('click', function () {
    var bar = document.querySelector('.part.sidebar');
    bar.style.display = bar.style.display === 'none' ? '' : 'none';
  });
</script></body></html>)HTML";

constexpr const char* kKimi = R"HTML(<!doctype html><html><head><title>Kimi</title></head><body>
<textarea placeholder="Ask Kimi anything"></textarea>
<button id="history">History</button>
<div id="pop" style="display:none">
  <div class="flex cursor-pointer row"><div><span>Alpha</span></div></div>
  <div class="flex cursor-pointer row"><div><span>Beta</span></div></div>
</div>
<script>
  var pop = document.getElementById('pop');
  // Opens on the pointer going down, never on a click alone.
  document.getElementById('history').addEventListener('pointerdown', function () { pop.style.display = 'block'; });
  document.querySelectorAll('.row').forEach(function (row) {
    var armed = false;
    row.addEventListener('pointerdown', function () { armed = true; });
    row.addEventListener('click', function () {
      if (!armed) return;
      document.body.dataset.picked = row.textContent.trim();
      pop.style.display = 'none';
    });
  });
  document.addEventListener('keydown', function (e) { if (e.key === 'Escape') pop.style.display = 'none'; });
</script></body></html>)HTML";

class MirrorPageScriptsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The picker waits up to 3 s for the History list: this window's pages give a script's promise
    // longer than the tests' usual second (the limit is fixed when a window's pages are set up).
    if (!test::start_shell()) return;
    const webview::FrameBusOptions usual = test::frame_bus_host().options();
    webview::FrameBusOptions longer = usual;
    longer.settle = std::chrono::milliseconds(8000);
    test::frame_bus_host().set_options(longer);
    const test::FixturePages pages =
        test::open_fixture_pages({{"/", kWorkbench}, {"/stable-t/kimi.html", kKimi}}, {.inner_size = {900, 500}});
    test::frame_bus_host().set_options(usual);
    server_ = pages.server;
    window_ = pages.window;
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    ASSERT_TRUE(test::reload_fixture_pages([](const std::string& url) { return !page_of(url).empty(); }, 3));
  }

  static std::string workbench_url() { return fmt::format("http://127.0.0.1:{}/", server_->port()); }
  // "workbench", "kimi", "hidden", or "" for a frame that is not ours.
  static std::string page_of(const std::string& url) {
    if (url == workbench_url()) return "workbench";
    if (url.find(kKimiId) != std::string::npos) return "kimi";
    if (url.find(kHiddenId) != std::string::npos) return "hidden";
    return "";
  }
  static std::vector<webview::FrameEval> everywhere(const std::string& script) {
    return run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5));
  }
  static std::string in(const std::string& page, const std::string& script) {
    for (int round = 0; round < 5; ++round) {
      for (const auto& answer : everywhere(script)) {
        if (page_of(answer.url) == page) return answer.value;
      }
    }
    ADD_FAILURE() << page << " did not answer " << script;
    return "";
  }
  static void pause(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    test::pump_until([&] { return std::chrono::steady_clock::now() >= until; });
  }

  // The jobs' own roads to the pages.
  static std::optional<std::string> find(const std::string& script, std::vector<std::string> prefixes) {
    return run_async(kimi_find_in_editor_frames(test::host_frame_bus(), script, std::move(prefixes)));
  }
  static std::optional<std::string> pick(const std::string& title, std::vector<std::string> ids = {}) {
    return find(kimi_history_pick_script(title, ids), {"ok", "err"});
  }
  static json workbench(std::string_view script) {
    auto value = run_async(workbench_page_eval(test::installed_frame_bus(), std::string(script), false));
    EXPECT_TRUE(value) << value.error();
    return value ? *value : json();
  }
  static std::string probe() { return workbench(explorer_probe_script_source()).get<std::string>(); }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(MirrorPageScriptsTest, KimiHistoryOpensOnPointerEventsAndThePickedRowSticks) {
  // The fixture is as strict as Kimi: a lone click opens nothing.
  in("kimi", "document.getElementById('history').click(); ''");
  EXPECT_EQ(in("kimi", "getComputedStyle(document.getElementById('pop')).display"), "none");

  EXPECT_EQ(pick("Beta"), "ok");
  EXPECT_EQ(in("kimi", "document.body.dataset.picked || ''"), "Beta");
  // A later run finds the pick of the earlier one instead of clicking again.
  EXPECT_EQ(pick("Beta"), "ok: picked earlier");
  // Another title in the same web view: that view does not answer.
  EXPECT_EQ(pick("Alpha"), std::nullopt);
}

TEST_F(MirrorPageScriptsTest, ATitleNotInHistoryClosesTheListAndLeavesNoMark) {
  // The answer comes after the picker's 3 s of looking, later than the bus waits for a straggler
  // once the other frames answered; this one search waits longer.
  const webview::FrameBusOptions usual = test::frame_bus_host().options();
  webview::FrameBusOptions patient = usual;
  patient.grace = std::chrono::milliseconds(6000);
  test::frame_bus_host().set_options(patient);
  const auto missing = pick("Gamma \"quoted\"");
  test::frame_bus_host().set_options(usual);
  EXPECT_EQ(missing, R"(err: "Gamma \"quoted\"" not in History)");
  EXPECT_EQ(in("kimi", "getComputedStyle(document.getElementById('pop')).display"), "none");
  EXPECT_EQ(pick("Alpha"), "ok");
  EXPECT_EQ(in("kimi", "document.body.dataset.picked || ''"), "Alpha");
}

TEST_F(MirrorPageScriptsTest, OnlyTheOnScreenWebViewPicks) {
  EXPECT_EQ(find(std::string(kimi_visible_ids_script_source()), {"ids:"}), fmt::format("ids:{}", kKimiId));
  // A list naming only another web view: nobody answers.
  EXPECT_EQ(pick("Alpha", {kHiddenId}), std::nullopt);
  EXPECT_EQ(pick("Alpha", {kHiddenId, kKimiId}), "ok");
  // The hidden frame has an inner height of 0, so it never answers.
  EXPECT_EQ(in("hidden", "window.__velkKimiPicked === undefined ? 'untouched' : 'picked'"), "untouched");
}

TEST_F(MirrorPageScriptsTest, TheExplorerGuardClosesWhatTheEditorReopenedButNotWhatTheUserOpened) {
  EXPECT_EQ(probe(), "shown:explorer");
  EXPECT_EQ(workbench(explorer_guard_script_source()), "installed");
  EXPECT_EQ(workbench(explorer_guard_script_source()), "already");
  // Restored open with no input: the guard closed it through the activity bar.
  EXPECT_EQ(probe(), "hidden");

  // The user opens it: left open and reported as theirs.
  in("workbench", "var e = document.getElementById('explorer');"
                  "e.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true})); e.click(); ''");
  ASSERT_TRUE(test::pump_until([] { return probe() == "user:explorer"; }, std::chrono::seconds(10)));
  pause(300);
  EXPECT_EQ(probe(), "user:explorer");

  // The user closes it; later the editor opens it by itself: closed again.
  in("workbench", "var e = document.getElementById('explorer');"
                  "e.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true})); e.click(); ''");
  ASSERT_TRUE(test::pump_until([] { return probe() == "hidden"; }, std::chrono::seconds(10)));
  pause(2100);
  in("workbench", "document.querySelector('.part.sidebar').style.display = ''; ''");
  EXPECT_TRUE(test::pump_until([] { return probe() == "hidden"; }, std::chrono::seconds(10)));
}

TEST_F(MirrorPageScriptsTest, TheInputHookCountsOnlyRealInput) {
  const std::string hook(tab_keep_input_hook_script());
  EXPECT_EQ(workbench(hook), 0);
  // Events a script makes are not the user's.
  in("workbench", "document.body.dispatchEvent(new KeyboardEvent('keydown', {bubbles: true}));"
                  "document.body.dispatchEvent(new MouseEvent('mousedown', {bubbles: true})); ''");
  EXPECT_EQ(workbench(hook), 0);
  EXPECT_EQ(in("workbench", "String(window.__velkTabKeepHook)"), "1");
  // The Explorer guard's record of the last input counts.
  in("workbench", "window.__velkLastUserInput = 1734000000000; ''");
  EXPECT_EQ(workbench(hook), 1734000000000);
}

}  // namespace
}  // namespace td::ai
