// The in-page listeners in a real web view over the frame bus: a small workbench page with two
// editor groups and three chat frames (a chat box with send and stop buttons, a bare textarea
// without a web-view id, a frame without any chat box). Each test starts from freshly loaded
// pages, installs the listeners and reads what the pages queued in __tdAiEvents.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/page_listeners.h"
#include "ai/pages/chat_contexts.h"
#include "fixture_pages.h"
#include "support/requirement.h"
#include "webview/eval/frame_eval.h"
#include "webview/webview_test_support.h"
#include "support/installed_frame_bus.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

constexpr const char* kChatId = "0a1B2c3D-4444-4aaa-8bbb-cccccccccccc";

constexpr const char* kWorkbench = R"(<!doctype html><html><head><title>code-server</title></head>
<body><div class="monaco-workbench">
<div class="editor-group-container active"><div class="tabs-container">
  <div class="tab active"><div class="tab-label"><span class="label-name">  Claude Code  </span></div></div>
  <div class="tab"><div class="tab-label"><span class="label-name">Codex</span></div></div>
  <div class="tab"><div class="tab-label"><span class="label-name">README.md</span></div></div>
</div></div>
<div class="editor-group-container"><div class="tabs-container">
  <div class="tab active"><div class="tab-label"><span class="label-name">Kimi</span></div></div>
  <div class="tab"><div class="tab-label"></div></div>
</div></div>
<iframe src="http://localhost:{port}/stable-t/chat.html?id=0a1B2c3D-4444-4aaa-8bbb-cccccccccccc&amp;v=1"></iframe>
<iframe src="http://localhost:{port}/stable-t/area.html"></iframe>
<iframe src="http://localhost:{port}/stable-t/plain.html?id=99999999-9999-4999-8999-999999999999"></iframe>
</div></body></html>)";

// The test's own helpers in the workbench (scripts reach the page from the frame bus's world,
// where the page's own functions are not seen, so they travel with each script).
constexpr const char* kTabHelpers = R"(
  function tdGroup(g) { return document.querySelectorAll('.editor-group-container')[g]; }
  function tdTab(g, i) { return tdGroup(g).querySelectorAll('.tab')[i]; }
  // What the editor does when the user picks a tab: the old one loses the class, the new one gains it.
  function tdActivate(g, i) {
    tdGroup(g).querySelectorAll('.tab').forEach(function (t) { t.classList.remove('active'); });
    tdTab(g, i).classList.add('active');
  }
)";

constexpr const char* kChat = R"(<!doctype html><html><head><title>Claude Code</title></head><body>
<div role="textbox" contenteditable="true" style="width:300px;height:40px"></div>
<button aria-label="Send message">S</button>
<button aria-label="Stop" class="stopButton_1">X</button>
<button class="icon sendButton_x9"><span id="inner">go</span></button>
<p id="text">Claude says hello</p>
</body></html>)";

constexpr const char* kArea = R"(<!doctype html><html>
<head><title>A chat whose title is much longer than sixty characters, to be cut short</title></head>
<body><textarea readonly>log</textarea><textarea id="box"></textarea></body></html>)";

constexpr const char* kPlain = R"(<!doctype html><html><head><title>Welcome</title></head><body>
<p>Nothing to type into here.</p></body></html>)";

// Takes what the page queued without creating the queue where there is none.
constexpr const char* kDrain = R"((function () {
  var q = window.__tdAiEvents;
  if (!Array.isArray(q)) return '[]';
  window.__tdAiEvents = [];
  return JSON.stringify(q);
})())";

class PageListenersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const test::FixturePages pages = test::open_fixture_pages(
        {{"/", kWorkbench}, {"/stable-t/chat.html", kChat}, {"/stable-t/area.html", kArea}, {"/stable-t/plain.html", kPlain}},
        {.inner_size = {900, 500}});
    server_ = pages.server;
    window_ = pages.window;
  }

  // Every test gets freshly loaded pages: no listeners, no flags, no queued records.
  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    ASSERT_TRUE(test::reload_fixture_pages([](const std::string& url) { return !page_of(url).empty(); }, 4));
    events_.clear();
  }

  static std::string workbench_url() { return fmt::format("http://127.0.0.1:{}/", server_->port()); }
  // "workbench", "chat", "area", "plain", or "" for a frame that is not ours.
  static std::string page_of(const std::string& url) {
    if (url == workbench_url()) return "workbench";
    const std::string prefix = fmt::format("http://localhost:{}/stable-t/", server_->port());
    if (!url.starts_with(prefix)) return "";
    const std::string rest = url.substr(prefix.size());
    return rest.substr(0, rest.find('.'));
  }
  static std::vector<webview::FrameEval> everywhere(const std::string& script) {
    return run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5));
  }
  // The script's answer in one page; a loaded machine can leave a frame out of a round, so it is
  // asked again a few times.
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
  // A script in the workbench with the test's helpers.
  static std::string tabs(const std::string& script) { return in("workbench", kTabHelpers + script); }
  static std::int64_t page_ms(const std::string& page, const std::string& script) {
    return std::stoll(in(page, script));
  }

  // Moves what every page queued into events_.
  void drain() {
    for (const auto& answer : everywhere(kDrain)) {
      const std::string page = page_of(answer.url);
      if (page.empty()) continue;
      const json queued = json::parse(answer.value, nullptr, false);
      ASSERT_TRUE(queued.is_array()) << answer.value;
      for (const auto& record : queued) events_[page].push_back(record);
    }
  }
  // The page's records once `done` holds of them (or after 15 s).
  std::vector<json> until(const std::string& page, const std::function<bool(const std::vector<json>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      drain();
      if (done(events_[page])) break;
      pause(50);
    }
    return events_[page];
  }
  // The page's records after a quiet spell long enough for every timer of the scripts to fire.
  std::vector<json> settled(const std::string& page, int quiet_ms = 1600) {
    pause(quiet_ms);
    drain();
    return events_[page];
  }
  static std::vector<json> of_kind(const std::vector<json>& records, const std::string& event) {
    std::vector<json> kept;
    for (const auto& r : records) {
      if (r.value("event", "") == event) kept.push_back(r);
    }
    return kept;
  }
  static std::function<bool(const std::vector<json>&)> has(const std::string& event, std::size_t count = 1) {
    return [event, count](const std::vector<json>& records) { return of_kind(records, event).size() >= count; };
  }
  // Installs both scripts in every frame the way the census's task does, and takes away the
  // workbench's first snapshot.
  void install() {
    run_async(ai_threads_attach_listeners_pass(*td::test::frame_bus_slot().get()));
    until("workbench", has("tabs_snapshot"));
    events_.clear();
  }

  std::map<std::string, std::vector<json>> events_;
  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(PageListenersTest, EachPageTakesOnlyItsOwnScriptAndOnlyOnce) {
  std::map<std::string, std::string> tab_watch, composer_watch;
  const auto answers_of = [](const std::string& script) {
    std::map<std::string, std::string> by_page;
    for (int round = 0; round < 5 && by_page.size() < 4; ++round) {
      for (const auto& a : everywhere(script)) {
        if (!page_of(a.url).empty()) by_page.emplace(page_of(a.url), a.value);
      }
    }
    return by_page;
  };
  const std::string tab(tab_watch_script()), composer(composer_watch_script());
  EXPECT_EQ(answers_of(tab), (std::map<std::string, std::string>{
                                 {"workbench", "attached"}, {"chat", ""}, {"area", ""}, {"plain", ""}}));
  EXPECT_EQ(answers_of(composer), (std::map<std::string, std::string>{
                                      {"workbench", ""}, {"chat", "attached"}, {"area", "attached"}, {"plain", ""}}));
  EXPECT_EQ(answers_of(tab)["workbench"], "already");
  const auto again = answers_of(composer);
  EXPECT_EQ(again.at("chat"), "already");
  EXPECT_EQ(again.at("area"), "already");

  // The inventory names what each page runs, once.
  EXPECT_EQ(json::parse(in("workbench", "JSON.stringify(window.__tdAiThreadsListeners)")),
            json::parse(R"J([{"owner":"AI Threads panel","kind":"MutationObserver","name":"__tdAiThreads_tabObserver",
              "target":"document.body (workbench)",
              "watches":"tab class transitions + tab open/close/rename (childList, attributeOldValue)",
              "emits":"tab_foreground, tab_opened, tab_closed, tab_renamed"}])J"));
  EXPECT_EQ(in("workbench", "window.__tdAiThreads_tabObserver instanceof MutationObserver ? 'yes' : 'no'"), "yes");
  EXPECT_EQ(in("chat", "window.__tdAiThreadsListeners.map(function (l) { return l.name + '|' + l.target; }).join(',')"),
            "__tdAiThreads_onComposerFocus|composer (focusin),__tdAiThreads_onComposerEnter|composer (keydown),"
            "__tdAiThreads_onSendButtonClick|document (click, capture),__tdAiThreads_onComposerInput|composer (input)");
  // Frames of the wrong kind get no globals at all.
  const std::string globals = "[typeof window.__tdAiWatch, typeof window.__tdAiTabWatch, "
                              "typeof window.__tdAiThreadsListeners, typeof window.__tdAiEvents].join(',')";
  EXPECT_EQ(in("plain", globals), "undefined,undefined,undefined,undefined");
  EXPECT_EQ(in("chat", "typeof window.__tdAiTabWatch"), "undefined");

  // One observer: a new tab is reported once, with one snapshot.
  until("workbench", has("tabs_snapshot"));
  events_.clear();
  tabs("tdGroup(1).querySelector('.tabs-container').insertAdjacentHTML('beforeend', "
       "'<div class=\"tab\"><span class=\"label-name\">New</span></div>'); ''");
  const auto records = settled("workbench", 600);
  EXPECT_EQ(of_kind(records, "tab_opened").size(), 1u);
  EXPECT_EQ(of_kind(records, "tabs_snapshot").size(), 1u);
}

TEST_F(PageListenersTest, TheAttachTaskInstallsOnceHoweverOftenItRunsAndAgainAfterAReload) {
  ai_threads_attach_listeners(*td::test::frame_bus_slot().get());
  ai_threads_attach_listeners(*td::test::frame_bus_slot().get());
  ASSERT_TRUE(test::pump_until(
      [] {
        return in("workbench", "String(!!window.__tdAiTabWatch)") == "true" &&
               in("chat", "String(!!window.__tdAiWatch)") == "true" && in("area", "String(!!window.__tdAiWatch)") == "true";
      },
      std::chrono::seconds(30)));
  run_async(ai_threads_attach_listeners_pass(*td::test::frame_bus_slot().get()));  // a third, awaited, so the two detached ones have ended too
  EXPECT_EQ(in("workbench", "String(window.__tdAiThreadsListeners.length)"), "1");
  EXPECT_EQ(in("chat", "String(window.__tdAiThreadsListeners.length)"), "4");
  EXPECT_EQ(in("area", "String(window.__tdAiThreadsListeners.length)"), "4");
  EXPECT_EQ(in("plain", "typeof window.__tdAiWatch"), "undefined");
  // The census's chat probe names them from the inventory.
  EXPECT_EQ(json::parse(in("chat", std::string(chat_context_script())))["listeners"],
            json({"__tdAiThreads_onComposerFocus", "__tdAiThreads_onComposerEnter", "__tdAiThreads_onSendButtonClick",
                  "__tdAiThreads_onComposerInput"}));
  const auto snapshots = of_kind(settled("workbench", 300), "tabs_snapshot");
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0]["label"], "attach");

  SetUp();  // a reload sheds everything
  EXPECT_EQ(in("workbench", "typeof window.__tdAiTabWatch"), "undefined");
  run_async(ai_threads_attach_listeners_pass(*td::test::frame_bus_slot().get()));
  EXPECT_EQ(in("workbench", "String(!!window.__tdAiTabWatch)"), "true");
  EXPECT_EQ(in("chat", "String(!!window.__tdAiWatch)"), "true");
}

TEST_F(PageListenersTest, TheFirstSnapshotListsEveryGroupInOrderAfterTheCoalescingWindow) {
  const std::int64_t before = page_ms("workbench", "String(Date.now())");
  in("workbench", std::string(tab_watch_script()));
  const auto snapshots = of_kind(until("workbench", has("tabs_snapshot")), "tabs_snapshot");
  ASSERT_EQ(snapshots.size(), 1u);
  const json& s = snapshots[0];
  EXPECT_EQ(s["label"], "attach");
  EXPECT_GE(s["ts"].get<std::int64_t>() - before, 60);
  EXPECT_EQ(s["groups"], json::parse(R"([
    {"group":0,"focused":true,"tabs":[{"i":0,"label":"Claude Code","active":true},
      {"i":1,"label":"Codex","active":false},{"i":2,"label":"README.md","active":false}]},
    {"group":1,"focused":false,"tabs":[{"i":0,"label":"Kimi","active":true},{"i":1,"label":"","active":false}]}])"));
}

TEST_F(PageListenersTest, ActivationIsReportedOnTheTransitionOnceWithinTheRepeatWindow) {
  install();
  // Another tab comes to the front: one report with its place, one snapshot.
  tabs("tdActivate(0, 1); ''");
  auto records = until("workbench", has("tabs_snapshot"));
  auto fronts = of_kind(records, "tab_foreground");
  ASSERT_EQ(fronts.size(), 1u) << json(records).dump();
  EXPECT_EQ(fronts[0]["label"], "Codex");
  EXPECT_EQ(fronts[0]["group"], 0);
  EXPECT_EQ(fronts[0]["tab"], 1);
  EXPECT_EQ(fronts[0]["tid"], "g0t1");
  auto snapshots = of_kind(records, "tabs_snapshot");
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0]["label"], "activate");
  EXPECT_EQ(snapshots[0]["groups"][0]["tabs"][1]["active"], true);
  EXPECT_EQ(snapshots[0]["groups"][0]["tabs"][0]["active"], false);

  // The editor touching the classes of the tab already in front sends nothing.
  events_.clear();
  tabs("tdTab(0, 1).classList.add('dirty'); setTimeout(function () { tdTab(0, 1).classList.remove('dirty'); }, 10); ''");
  EXPECT_EQ(settled("workbench", 500), std::vector<json>{});

  // The same tab brought to the front twice within 400 ms is reported once (the editor often
  // drops and re-adds the class); once more after the window.
  events_.clear();
  tabs("tdActivate(1, 1);"
       "setTimeout(function () { tdTab(1, 1).classList.remove('active'); }, 50);"
       "setTimeout(function () { tdTab(1, 1).classList.add('active'); }, 100); ''");
  records = settled("workbench", 700);
  fronts = of_kind(records, "tab_foreground");
  ASSERT_EQ(fronts.size(), 1u) << json(records).dump();
  EXPECT_EQ(fronts[0]["tid"], "g1t1");
  EXPECT_EQ(fronts[0]["label"], "");  // a tab without a label element
  const std::int64_t first = fronts[0]["ts"];
  tabs("tdTab(1, 1).classList.remove('active'); tdTab(1, 1).classList.add('active'); ''");
  fronts = of_kind(until("workbench", has("tab_foreground", 2)), "tab_foreground");
  ASSERT_EQ(fronts.size(), 2u);
  EXPECT_EQ(fronts[1]["tid"], "g1t1");
  EXPECT_GE(fronts[1]["ts"].get<std::int64_t>() - first, 400);
}

TEST_F(PageListenersTest, OpeningClosingAndMovingTabsGiveTheirRecordsAndOneSnapshot) {
  install();
  // A drag: the editor removes the tab and inserts it elsewhere.
  const std::int64_t moved = std::stoll(tabs("var t = tdTab(0, 2); t.remove(); "
                                             "tdGroup(0).querySelector('.tabs-container').prepend(t); String(Date.now())"));
  auto records = settled("workbench", 600);
  ASSERT_EQ(records.size(), 3u) << json(records).dump();
  EXPECT_EQ(records[0]["event"], "tab_closed");
  EXPECT_EQ(records[0]["label"], "README.md");
  EXPECT_EQ(records[1]["event"], "tab_opened");
  EXPECT_EQ(records[1]["label"], "README.md");
  EXPECT_EQ(records[2]["event"], "tabs_snapshot");
  EXPECT_EQ(records[2]["label"], "childList");
  EXPECT_GE(records[2]["ts"].get<std::int64_t>() - moved, 60);
  std::vector<std::string> order;
  for (const auto& tab : records[2]["groups"][0]["tabs"]) order.push_back(tab["label"]);
  EXPECT_EQ(order, (std::vector<std::string>{"README.md", "Claude Code", "Codex"}));

  // A burst within the window is one snapshot carrying the last request's reason.
  events_.clear();
  tabs("tdTab(1, 1).remove(); setTimeout(function () { tdActivate(0, 2); }, 20); ''");
  records = settled("workbench", 600);
  const auto snapshots = of_kind(records, "tabs_snapshot");
  ASSERT_EQ(snapshots.size(), 1u) << json(records).dump();
  EXPECT_EQ(snapshots[0]["label"], "activate");
  EXPECT_EQ(snapshots[0]["groups"][1]["tabs"].size(), 1u);
  EXPECT_EQ(snapshots[0]["groups"][0]["tabs"][2]["active"], true);
  EXPECT_EQ(of_kind(records, "tab_closed").size(), 1u);

  // A tab closed and put back where it was: its records, but the unchanged snapshot is not re-sent.
  events_.clear();
  tabs("var t = tdTab(1, 0); var p = t.parentNode; t.remove(); p.appendChild(t); ''");
  records = settled("workbench", 600);
  EXPECT_EQ(of_kind(records, "tab_closed").size(), 1u);
  EXPECT_EQ(of_kind(records, "tab_opened").size(), 1u);
  EXPECT_EQ(of_kind(records, "tabs_snapshot").size(), 0u) << json(records).dump();
}

TEST_F(PageListenersTest, ARenamedTabReportsItsNewLabelCutToEightyUnits) {
  install();
  tabs("tdTab(1, 0).querySelector('.label-name').textContent = '  Kimi: fix login  '; ''");
  auto records = until("workbench", has("tabs_snapshot"));
  auto renamed = of_kind(records, "tab_renamed");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0]["label"], "Kimi: fix login");
  EXPECT_EQ(renamed[0]["tid"], "g1t0");
  EXPECT_EQ(of_kind(records, "tabs_snapshot")[0]["groups"][1]["tabs"][0]["label"], "Kimi: fix login");

  // Long labels are cut to 80 units, never through the middle of a character.
  events_.clear();
  const std::string a79(79, 'a');
  tabs(fmt::format("tdTab(0, 0).querySelector('.label-name').textContent = '{}' + 'bcdef'; "
                   "tdTab(0, 1).querySelector('.label-name').textContent = '{}' + '\\u{{1F600}}x'; ''",
                   a79, a79));
  records = until("workbench", has("tabs_snapshot"));
  renamed = of_kind(records, "tab_renamed");
  ASSERT_EQ(renamed.size(), 2u);
  EXPECT_EQ(renamed[0]["label"], a79 + "b");
  EXPECT_EQ(renamed[1]["label"], a79);
  EXPECT_EQ(of_kind(records, "tabs_snapshot")[0]["groups"][0]["tabs"][1]["label"], a79);
}

TEST_F(PageListenersTest, EnterWithTextSubmitsShiftEnterAndBlankBoxesDoNot) {
  install();
  const std::string key = "function key(box, k, shift) { box.dispatchEvent(new KeyboardEvent('keydown', "
                          "{key: k, shiftKey: !!shift, bubbles: true, cancelable: true})); }";
  in("chat", key + "var box = document.querySelector('[role=textbox]');"
                   "box.dispatchEvent(new FocusEvent('focusin', {bubbles: true}));"
                   "key(box, 'Enter');"                                      // empty box
                   "box.textContent = '   '; key(box, 'Enter');"             // blank box
                   "box.textContent = 'Fix login'; key(box, 'Enter', true);"  // Shift+Enter: a new line
                   "key(box, 'a'); key(box, 'Enter'); ''");
  auto records = settled("chat", 300);
  ASSERT_EQ(records.size(), 2u) << json(records).dump();
  EXPECT_EQ(records[0], json({{"event", "composer_focus"}, {"webview_id", kChatId}, {"title", "Claude Code"},
                              {"ts", records[0]["ts"]}}));
  EXPECT_EQ(records[1]["event"], "prompt_submitted");
  EXPECT_EQ(records[1]["webview_id"], kChatId);

  // A textarea is read by its value; a frame without an id reports an empty one, a long title cut.
  in("area", key + "var box = document.getElementById('box');"
                   "box.value = 'hi'; key(box, 'Enter', true); box.value = ' \\n '; key(box, 'Enter');"
                   "box.value = 'hi'; key(box, 'Enter'); ''");
  records = settled("area", 300);
  ASSERT_EQ(records.size(), 1u) << json(records).dump();
  EXPECT_EQ(records[0]["event"], "prompt_submitted");
  EXPECT_EQ(records[0]["webview_id"], "");
  EXPECT_EQ(records[0]["title"], "A chat whose title is much longer than sixty characters, to ");
}

TEST_F(PageListenersTest, TheSendButtonSubmitsOtherButtonsDoNot) {
  install();
  in("chat", "document.querySelector('[aria-label=\"Send message\"]').click(); ''");
  in("chat", "document.getElementById('inner').click(); ''");  // inside a button of the sendButton class
  in("chat", "document.querySelector('[aria-label=Stop]').click(); document.getElementById('text').click(); ''");
  const auto records = settled("chat", 300);
  ASSERT_EQ(records.size(), 2u) << json(records).dump();
  for (const auto& r : records) {
    EXPECT_EQ(r["event"], "prompt_submitted");
    EXPECT_EQ(r["title"], "Claude Code");
  }
}

TEST_F(PageListenersTest, TheDraftIsSentOnceTypingPausesAndOnlyWhenItChanged) {
  install();
  const std::string type = "function type(text) { var box = document.querySelector('[role=textbox]');"
                           "box.textContent = text; box.dispatchEvent(new Event('input', {bubbles: true})); }";
  // A character typed and deleted again: the text is what was last reported, nothing goes out.
  in("chat", type + "type('x'); setTimeout(function () { type(''); }, 100); ''");
  pause(1600);
  // Two keystrokes 300 ms apart: one draft, 1.2 s after the last.
  in("chat", type + "type('Fix'); setTimeout(function () { window.__tdLastKey = Date.now(); type('Fix login'); }, 300);"
                    "''");
  auto drafts = of_kind(until("chat", has("composer_draft")), "composer_draft");
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0]["draft"], "Fix login");
  EXPECT_EQ(drafts[0]["webview_id"], kChatId);
  EXPECT_EQ(drafts[0]["title"], "Claude Code");
  EXPECT_GE(drafts[0]["ts"].get<std::int64_t>() - page_ms("chat", "String(window.__tdLastKey)"), 1200);
  EXPECT_EQ(in("chat", "String(window.__tdAiDraftLast)"), "Fix login");

  // Long drafts are cut to 20,000 units, never through the middle of a character.
  in("chat", type + "type('a'.repeat(20050)); ''");
  drafts = of_kind(until("chat", has("composer_draft", 2)), "composer_draft");
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[1]["draft"], std::string(20000, 'a'));
  in("chat", type + "type('a'.repeat(19999) + '\\u{1F600}bb'); ''");
  drafts = of_kind(until("chat", has("composer_draft", 3)), "composer_draft");
  ASSERT_EQ(drafts.size(), 3u);
  EXPECT_EQ(drafts[2]["draft"], std::string(19999, 'a'));
  EXPECT_EQ(of_kind(settled("chat", 1500), "composer_draft").size(), 3u);
}

TEST_F(PageListenersTest, ThePageBindingTakesRecordsAndTheQueueCatchesWhatItRefuses) {
  install();
  in("chat", "window.__tdPushed = []; window.__tdAiPush = function (text) { window.__tdPushed.push(text); };"
             "document.querySelector('[aria-label=\"Send message\"]').click(); ''");
  const json pushed = json::parse(in("chat", "JSON.stringify(window.__tdPushed)"));
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(json::parse(pushed[0].get<std::string>())["event"], "prompt_submitted");
  EXPECT_EQ(settled("chat", 0), std::vector<json>{});

  // A binding that throws: the record waits in the queue instead, in order.
  in("chat", "window.__tdAiPush = function () { throw new Error('gone'); };"
             "var box = document.querySelector('[role=textbox]');"
             "box.dispatchEvent(new FocusEvent('focusin', {bubbles: true}));"
             "document.querySelector('[aria-label=\"Send message\"]').click(); ''");
  const auto records = settled("chat", 0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["event"], "composer_focus");
  EXPECT_EQ(records[1]["event"], "prompt_submitted");

  // Without a drain the queue keeps the newest thousand records.
  const json kept = json::parse(in("chat", "delete window.__tdAiPush; var box = document.querySelector('[role=textbox]');"
                                           "for (var i = 0; i < 1005; i++) { document.title = 'n' + i;"
                                           "  box.dispatchEvent(new FocusEvent('focusin', {bubbles: true})); }"
                                           "JSON.stringify([window.__tdAiEvents.length, window.__tdAiEvents[0].title])"));
  EXPECT_EQ(kept, json::parse(R"([1000, "n5"])"));
}

}  // namespace
}  // namespace td::ai
