// The in-page history picker in a real web view: a workbench page with a Claude, a Kimi and a
// Codex chat frame, each with its agent's history list (Kimi's and Codex's open on pointer events
// only, like the agents' own). The script travels the resume's own road, the editor-frame search.

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/history/history_picker.h"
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

// Loads one workbench page with three chat frames, runs the picker and probe scripts against them
// over the host's frame bus, and checks what the pages recorded. The window and page server are
// opened once for the suite, and a reload before each test clears the recorded row and hides the
// lists again. A test reads two results: the JSON the picker answers, and the row the page itself
// noted, fetched by a separate evaluation. Comparing both shows that a claimed click really
// landed, and that a refused one left the page alone.
constexpr const char* kClaudeId = "11111111-1111-4111-8111-111111111111";
constexpr const char* kKimiId = "22222222-2222-4222-8222-222222222222";
constexpr const char* kCodexId = "33333333-3333-4333-8333-333333333333";
constexpr const char* kNowhereId = "44444444-4444-4444-8444-444444444444";

constexpr const char* kWorkbench = R"HTML(<!doctype html><html><head><title>code-server</title></head>
<body><div class="monaco-workbench">
<iframe style="width:300px;height:300px" src="http://localhost:{port}/p/claude.html?id=11111111-1111-4111-8111-111111111111"></iframe>
<iframe style="width:300px;height:300px" src="http://localhost:{port}/p/kimi.html?id=22222222-2222-4222-8222-222222222222"></iframe>
<iframe style="width:300px;height:300px" src="http://localhost:{port}/p/codex.html?id=33333333-3333-4333-8333-333333333333"></iframe>
</div></body></html>)HTML";

// Every page notes the row it was picked by in body[data-picked]; a row counts only when the
// pointer went down on it first, as a person's click does.
constexpr const char* kPickRows = R"JS(
  document.querySelectorAll('[data-row]').forEach(function (row) {
    var armed = false;
    row.addEventListener('pointerdown', function () { armed = true; });
    row.addEventListener('click', function (e) {
      e.stopPropagation();
      if (armed) document.body.dataset.picked = row.getAttribute('data-row');
    });
  });)JS";

// Each row tests one kind of text: a line break and repeated spaces, quotes with a backslash and
// placeholder-like text, and a U+2028 separator that the HTML parser makes from the entity. This
// list opens on a plain click, unlike the other two.
const std::string kClaude = std::string(R"HTML(<!doctype html><html><body>
<button aria-label="Session history" id="history">H</button>
<div id="list" style="display:none">
  <button class="sessionItem_x1" data-row="parser">Fix   the
    Parser</button>
  <button class="sessionItem_x2" data-row="quotes">Say "hi" \ __IDS__ now</button>
  <button class="sessionItem_x3" data-row="separator">one&#x2028;two</button>
  <div><div><div><div><button class="sessionItem_x4" data-row="deep">Deep row</button></div></div></div></div>
</div>
<script>
  document.getElementById('history').addEventListener('click', function () {
    document.getElementById('list').style.display = 'block';
  });
)HTML") + kPickRows + "</script></body></html>";

// The decoys come before the right elements in document order, so a picker taking the first text
// match would press the long button or record "outside" or "wrapper". The menu opens on
// pointerdown, so a bare click() on the button would leave it hidden.
const std::string kKimi = std::string(R"HTML(<!doctype html><html><body>
<button id="long">Open the full conversation history</button>
<li data-row="outside">Alpha outside the menu</li>
<button id="history">  History </button>
<div role="menu" id="menu" style="display:none">
  <div class="cursor-pointer" data-row="wrapper"><span>Alpha</span><span>b</span><span>c</span><span>d</span></div>
  <div class="cursor-pointer" data-row="alpha"><span>Alpha</span> <span>chat</span></div>
  <div class="cursor-pointer" data-row="beta">Beta chat</div>
</div>
<script>
  var menu = document.getElementById('menu');
  document.getElementById('history').addEventListener('pointerdown', function () { menu.style.display = 'block'; });
)HTML") + kPickRows + "</script></body></html>";

std::string codex_page() {
  std::string rows;
  for (int i = 0; i < 10; ++i) {
    // A row is "Row 3 " plus 90 x's, 96 characters, which is longer than both the 80 kept in
    // "clicked" and the 60 kept in a sample entry. Ten rows also exceed the eight sample entries.
    // Single-digit numbers keep "Row 3" from matching a second row.
    rows += fmt::format("<div role=\"option\" data-row=\"r{}\">Row {} {}</div>\n", i, i, std::string(90, 'x'));
  }
  return R"HTML(<!doctype html><html><body>
<button aria-label="Show Recent Chats" id="history">R</button>
<div role="dialog" id="dialog" style="display:none">)HTML" +
         rows + R"HTML(</div>
<script>
  var dialog = document.getElementById('dialog');
  document.getElementById('history').addEventListener('pointerdown', function () { dialog.style.display = 'block'; });
)HTML" + kPickRows +
         "</script></body></html>";
}

// The server and window are shared by the suite's tests. If the shell cannot start, both stay
// null, so SetUp() checks window_ before page_of() can dereference server_.
class HistoryPickerPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The script waits 900 ms for the list: these pages give a promise more than the usual second.
    if (!test::start_shell()) return;
    const webview::FrameBusOptions usual = test::frame_bus_host().options();
    webview::FrameBusOptions longer = usual;
    longer.settle = std::chrono::milliseconds(8000);
    test::frame_bus_host().set_options(longer);
    const test::FixturePages pages = test::open_fixture_pages(
        {{"/", kWorkbench}, {"/p/claude.html", kClaude}, {"/p/kimi.html", kKimi}, {"/p/codex.html", codex_page()}},
        {.inner_size = {1000, 500}});
    // The frame bus belongs to the host and outlives this suite's setup, so the longer settle time
    // is in force only while the pages are opened.
    test::frame_bus_host().set_options(usual);
    server_ = pages.server;
    window_ = pages.window;
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    // Four pages must come back: the workbench and its three chat frames. Addresses page_of() does
    // not know give an empty name and are not accepted.
    ASSERT_TRUE(test::reload_fixture_pages([](const std::string& url) { return !page_of(url).empty(); }, 4));
  }

  // The workbench is matched by its whole address, the chat frames by the id in their query:
  // ".../p/kimi.html?id=2222..." gives "kimi".
  static std::string page_of(const std::string& url) {
    if (url == fmt::format("http://127.0.0.1:{}/", server_->port())) return "workbench";
    if (url.find(kClaudeId) != std::string::npos) return "claude";
    if (url.find(kKimiId) != std::string::npos) return "kimi";
    if (url.find(kCodexId) != std::string::npos) return "codex";
    return "";
  }
  static std::vector<webview::FrameEval> everywhere(const std::string& script) {
    return run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5));
  }
  // An empty answer is a valid result meaning no row was clicked. A frame absent from one round is
  // asked again, up to five rounds; if it never answers, the failure is recorded before the empty
  // string is returned, so silence cannot pass for "nothing picked".
  static std::string picked(const std::string& page) {
    for (int round = 0; round < 5; ++round) {
      for (const auto& answer : everywhere("document.body.dataset.picked || ''")) {
        if (page_of(answer.url) == page) return answer.value;
      }
    }
    ADD_FAILURE() << page << " did not answer";
    return "";
  }
  // The title goes through history_needle() first, so tests may pass it in any case or spacing. An
  // empty optional means no frame acted; a frame that opened its list but found no match still
  // answers, with ok false.
  static std::optional<json> pick(std::string_view which, std::string_view title, std::vector<std::string> ids,
                                  bool focus_only = false) {
    return run_async(
        run_history_picker(test::host_frame_bus(),
                           history_picker_script(which, history_needle(title), focus_only, ids)));
  }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(HistoryPickerPages, EachAgentsListIsOpenedAndTheRowClicked) {
  // The needle "fix the parser" matches a row written as "Fix   the", a line break and "Parser",
  // because the row's text is folded and lower-cased too; "clicked" reports that folded form.
  auto answer = pick("claude", "FIX the parser", {kClaudeId});
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json{{"ok", true}, {"clicked", "fix the parser"}}));
  EXPECT_EQ(picked("claude"), "parser");

  // Kimi: the short History button (not the long one), rows only inside the menu, and never an
  // element with four or more children.
  answer = pick("kimi", "Alpha", {kKimiId});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["clicked"], "alpha chat");
  EXPECT_EQ(picked("kimi"), "alpha");

  answer = pick("codex", "Row 3", {kCodexId});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ((*answer)["clicked"].get<std::string>().size(), 80u);
  EXPECT_EQ(picked("codex"), "r3");
  EXPECT_EQ(picked("claude"), "parser");  // untouched by the later picks
}

TEST_F(HistoryPickerPages, TitlesWithQuotesPlaceholdersAndSeparatorsStayData) {
  auto answer = pick("claude", "Say \"hi\" \\ __IDS__ now", {kClaudeId});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ(picked("claude"), "quotes");
  answer = pick("claude", "one\u2028two", {kClaudeId});
  ASSERT_TRUE(answer);
  // The separator comes back as a plain space: it is folded like other white space.
  EXPECT_EQ((*answer)["clicked"], "one two");
  EXPECT_EQ(picked("claude"), "separator");
}

TEST_F(HistoryPickerPages, AMissingConversationAnswersASampleAndClicksNothing) {
  const auto answer = pick("codex", "not there", {kCodexId});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], false);
  EXPECT_EQ((*answer)["error"], "conversation not found in the codex history list");
  ASSERT_EQ((*answer)["sample"].size(), 8u);
  EXPECT_EQ((*answer)["sample"][0].get<std::string>().size(), 60u);
  EXPECT_EQ(picked("codex"), "");
}

TEST_F(HistoryPickerPages, TheGateKeepsThePickToItsWebView) {
  // Ids no frame carries: nobody acts.
  EXPECT_FALSE(pick("claude", "Fix the parser", {kNowhereId}));
  // Kimi's id with Claude's kind: the Kimi frame has no Claude button.
  EXPECT_FALSE(pick("claude", "Fix the parser", {kKimiId}));
  // Claude's frame has both the button and a matching row, so only the id gate kept it from acting
  // in the two picks above.
  EXPECT_EQ(picked("claude"), "");
  // Without ids and without the focus rule, the one frame with the button acts.
  const auto answer = pick("kimi", "beta", {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(picked("kimi"), "beta");
}

TEST_F(HistoryPickerPages, TheProbeFindsThePanelsWithoutPressingAnything) {
  const auto answers =
      run_async(answers_of_all_frames(test::host_frame_bus(), history_probe_script("kimi")));
  const PickerPanels panels = read_probe_answers(answers);
  EXPECT_EQ(panels.count, 1u);
  EXPECT_EQ(panels.ids, std::vector<std::string>{kKimiId});
  // The menu's inline display stays "none" until its button gets a pointerdown, so this value
  // shows that the probe pressed nothing. Frames without a menu answer "-".
  for (const auto& answer : everywhere("document.getElementById('menu') ? document.getElementById('menu').style.display : '-'")) {
    if (page_of(answer.url) == "kimi") {
      EXPECT_EQ(answer.value, "none");
    }
  }
}

}  // namespace
}  // namespace td::ai
