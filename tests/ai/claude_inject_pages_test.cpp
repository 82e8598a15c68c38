// The Claude inject's page scripts in a real web view on a workbench fixture
// (tests/fixtures/ai/claudeinject): the box census, the frame identity, the typing script through
// claude_inject_ctx (editing command, paste, plain write, a textarea, a box that keeps nothing, a
// busy page, a typed pass awaited to its end), the one-frame message write and type-and-submit.

#include "ai/claude/claude_inject.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/inject/typist.h"
#include "fixture_pages.h"
#include "support/requirement.h"
#include "webview/eval/context_eval.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "support/installed_frame_bus.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

constexpr const char* kPages[] = {"claude", "paste", "raw", "textarea", "notheld", "codex", "loading", "two"};
const std::string kAwkward = "a \"q\" \\ x\r\ny\u2028z";

class ClaudeInjectPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (window_ || !test::start_shell()) return;
    // The instant writes settle for up to three 450 ms rounds; the bus's test clock would cut the
    // typing script's promise short.
    saved_timing_ = new webview::FrameBusOptions(test::frame_bus_host().options());
    webview::FrameBusOptions timing = *saved_timing_;
    timing.settle = std::chrono::milliseconds(30'000);
    test::frame_bus_host().set_options(timing);
    std::map<std::string, std::string> pages{{"/", test::ai_fixture("claudeinject/workbench.html")}};
    for (const char* page : kPages) {
      pages[fmt::format("/stable-abc/{}.html", page)] = test::ai_fixture(fmt::format("claudeinject/{}.html", page));
    }
    const test::FixturePages opened = test::open_fixture_pages(std::move(pages), {.label = "td-claude-inject"});
    server_ = opened.server;
    window_ = opened.window;
    if (window_) {
      const std::string ours = fmt::format("http://localhost:{}/stable-abc/", server_->port());
      test::wait_pages_loaded([&](const std::string& url) { return url.starts_with(ours); }, std::size(kPages));
    }
  }

  static void TearDownTestSuite() {
    if (saved_timing_) test::frame_bus_host().set_options(*saved_timing_);
  }

  void SetUp() override {
    if (!window_) {
      TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
      return;
    }
    contexts_ = contexts();
    ASSERT_EQ(contexts_.size(), std::size(kPages));
    // Every test starts from empty boxes, no recorded events and no typing pass.
    for (const char* page : kPages) {
      (void)in_page(page,
                    "(function(){document.querySelectorAll('[contenteditable],textarea').forEach(function(b){"
                    "if(b.tagName==='TEXTAREA')b.value='';else b.textContent='';});window.pasted=false;"
                    "window.__tdInjecting=false;document.body.removeAttribute('data-events');"
                    "document.body.removeAttribute('data-inputs');return 'ok';})()");
    }
  }

  // The context id of each fixture page, by file name.
  static std::map<std::string, std::int64_t> contexts() {
    std::map<std::string, std::int64_t> found;
    for (int round = 0; round < 5 && found.size() < std::size(kPages); ++round) {
      for (const auto& answer : run_async(webview::cdp_eval_collect_all(td::test::installed_frame_bus(), {}, "String(location.href)"))) {
        const auto at = answer.value.find("/stable-abc/");
        if (at == std::string::npos) continue;
        const auto dot = answer.value.find(".html", at);
        found.try_emplace(answer.value.substr(at + 12, dot - at - 12), answer.ctx);
      }
    }
    return found;
  }
  std::string in_page(const std::string& page, const std::string& script) {
    const auto answers = run_async(webview::cdp_eval_in_contexts(td::test::installed_frame_bus(), script, {contexts_.at(page)}));
    return answers.empty() ? "<no answer>" : answers.front().value;
  }
  std::string box_of(const std::string& page) {
    const std::string text = in_page(
        page, "(function(){var b=document.querySelector('#large')||document.querySelector('[contenteditable],textarea');"
              "return JSON.stringify(b.tagName==='TEXTAREA'?b.value:b.textContent);})()");
    const json value = json::parse(text, nullptr, false);
    return value.is_string() ? value.get<std::string>() : "<" + text + ">";
  }
  // The box that empties itself would hide where a write went.
  void hide_self_emptying_box() {
    (void)in_page("notheld", "document.querySelector('[role=textbox]').style.display='none',''");
  }
  void TearDown() override {
    if (window_) (void)in_page("notheld", "document.querySelector('[role=textbox]').style.display='',''");
  }
  json inject(const std::string& page, const std::string& text, bool typed, bool submit, std::uint64_t delay = 1) {
    return answer_of(run_async(claude_inject_ctx(td::test::installed_frame_bus(), text, typed, submit, delay, contexts_.at(page))));
  }

  std::map<std::string, std::int64_t> contexts_;
  static inline webview::FrameBusOptions* saved_timing_ = nullptr;
  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(ClaudeInjectPages, TheCensusCountsEachVisibleBoxOnce) {
  const std::map<std::string, std::string> expected = {
      {"claude", R"({"vi":1,"foc":false)"},  {"paste", R"({"vi":1,)"}, {"raw", R"({"vi":1,)"},
      {"textarea", R"({"vi":1,)"},          {"notheld", R"({"vi":1,)"}, {"codex", R"({"vi":1,)"},
      {"loading", ""},                       {"two", R"({"vi":2,)"}};
  std::size_t answered = 0;
  for (const auto& row : run_async(webview::cdp_eval_collect_all(td::test::installed_frame_bus(), {}, claude_inject_census_js()))) {
    for (const auto& [page, start] : expected) {
      if (row.ctx != contexts_.at(page)) continue;
      ++answered;
      EXPECT_TRUE(row.value.starts_with(start)) << page << ": " << row.value;
      if (!start.empty()) {
        EXPECT_NE(row.value.find(R"("page_visible":true)"), std::string::npos) << row.value;
      }
    }
  }
  EXPECT_EQ(answered, expected.size());
  const InjectTally tally = tally_census(run_async(webview::cdp_eval_collect_all(td::test::installed_frame_bus(), {}, claude_inject_census_js())));
  EXPECT_EQ(tally.visible.size(), 8u);
  EXPECT_EQ(tally.distinct(), 7u);
}

TEST_F(ClaudeInjectPages, TheIdentityTellsClaudeFromOtherPanels) {
  const std::map<std::string, json> expected = {
      {"claude", {{"claude", true}, {"other", "a Gemini panel"}, {"input", true}}},
      {"textarea", {{"claude", true}, {"other", ""}, {"input", true}}},
      {"codex", {{"claude", false}, {"other", "a Codex panel"}, {"input", true}}},
      {"loading", {{"claude", true}, {"other", ""}, {"input", false}}},
  };
  for (const auto& [page, identity] : expected) {
    EXPECT_EQ(json::parse(in_page(page, claude_webview_identity_js()), nullptr, false), identity) << page;
  }
  EXPECT_EQ(inject("codex", "hi", false, false)["panel"], "a Codex panel");
  EXPECT_EQ(inject("codex", "hi", false, false)["not_claude"], true);
  EXPECT_TRUE(inject("loading", "hi", false, false)["error"].get<std::string>().find("no visible message box") !=
              std::string::npos);
  const auto stale = run_async(claude_inject_ctx(td::test::installed_frame_bus(), "hi", false, false, 1, 987654321));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, RefusalCode::inject_stale_context);
  EXPECT_EQ(stale.error().answer()["stale_context"], true);
  EXPECT_EQ(box_of("codex"), "");
}

TEST_F(ClaudeInjectPages, InstantWritesTakeTheFirstWayTheBoxKeeps) {
  struct Case {
    const char* page;
    const char* via;
  };
  const std::string text = "please look at the login form today";
  for (const Case& c : {Case{"claude", "exec"}, Case{"paste", "paste"}, Case{"raw", "raw"}, Case{"textarea", "raw"}}) {
    const json answer = inject(c.page, text, false, false);
    EXPECT_EQ(answer["ok"], true) << c.page << answer.dump();
    EXPECT_EQ(answer["mode"], "instant") << c.page;
    EXPECT_EQ(answer["via"], c.via) << c.page << answer.dump();
    EXPECT_EQ(answer["submitted"], false) << c.page;
    EXPECT_EQ(answer["contextIndex"], contexts_.at(c.page)) << c.page;
    EXPECT_EQ(box_of(c.page), text) << c.page;
  }
  // The textarea got one plain write and no editing command.
  EXPECT_EQ(in_page("textarea", "document.body.getAttribute('data-inputs')"), "insertText;insertText;");

  const json lost = inject("notheld", text, false, false);
  EXPECT_EQ(lost["ok"], false);
  EXPECT_EQ(lost["error"], "not_held");
  EXPECT_EQ(lost["via"], "none");
  EXPECT_EQ(lost["box"], "x");
  EXPECT_EQ(lost["diag"]["matched_selector"], "div[role=\"textbox\"][aria-label=\"Message input\"]");
}

TEST_F(ClaudeInjectPages, AwkwardCharactersArriveAsSent) {
  for (const char* page : {"claude", "textarea"}) {
    for (const bool typed : {false, true}) {
      const json answer = inject(page, kAwkward, typed, false);
      EXPECT_EQ(answer["ok"], true) << page << typed << answer.dump();
      std::string expected = kAwkward;
      if (std::string_view(page) == "textarea") expected.erase(expected.find('\r'), 1);  // a textarea keeps LF only
      EXPECT_EQ(box_of(page), expected) << page << " typed " << typed;
    }
  }
}

TEST_F(ClaudeInjectPages, DiagnosisNamesTheBoxAndTheLargestIsTaken) {
  const json answer = inject("claude", "short words", false, false);
  const json& diag = answer["diag"];
  EXPECT_EQ(diag["tag"], "DIV");
  EXPECT_EQ(diag["eligible_boxes"], 1);
  EXPECT_EQ(diag["css_path"], "div#wrap > div.box");
  EXPECT_EQ(diag["attrs"], json({{"aria-label", "Message input"}, {"data-kind", "chat"}, {"role", "textbox"}}));
  EXPECT_EQ(diag["cls"], "box x");

  const json two = inject("two", "for the larger box", false, false);
  EXPECT_EQ(two["diag"]["eligible_boxes"], 2);
  EXPECT_EQ(two["diag"]["css_path"], "div#large");
  EXPECT_EQ(box_of("two"), "for the larger box");
}

TEST_F(ClaudeInjectPages, ATypedPassAnswersAtItsEndAndKeepsOthersOut) {
  // 60 characters at 20 ms: the typing's promise answers once the last one is in and sent.
  const std::string text(60, 'k');
  const json answer = inject("claude", text, true, true, 20);
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["mode"], "typed");
  EXPECT_EQ(answer["via"], "exec");
  EXPECT_EQ(answer["submitted"], true);
  EXPECT_EQ(box_of("claude"), text);
  EXPECT_EQ(in_page("claude", "document.body.getAttribute('data-events')"), "enter;");
  EXPECT_EQ(in_page("claude", "String(window.__tdInjecting)"), "false");

  (void)in_page("claude", "window.__tdInjecting=true,''");
  EXPECT_EQ(inject("claude", "second", false, false),
            json({{"ok", false}, {"error", "busy_injecting"}, {"contextIndex", contexts_.at("claude")}}));
  EXPECT_EQ(box_of("claude"), text);

  // An instant pass with submit reads the box after the Enter.
  (void)in_page("claude", "window.__tdInjecting=false,''");
  const json sent = inject("textarea", "send me now", false, true);
  EXPECT_EQ(sent["submitted"], true);
  EXPECT_EQ(sent["box_after_submit"], "send me now");
  EXPECT_EQ(in_page("textarea", "document.body.getAttribute('data-events')"), "enter;");
}

TEST_F(ClaudeInjectPages, TheMessageLandsInOneBoxOnly) {
  hide_self_emptying_box();
  const json answer = answer_of(run_async(claude_inject_message(td::test::installed_frame_bus(), kAwkward)));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["injected"], true);
  int filled = 0;
  for (const char* page : kPages) {
    if (std::string_view(page) == "loading") continue;
    const std::string box = box_of(page);
    if (box.empty() || box == "x") continue;
    ++filled;
    EXPECT_EQ(answer["contextIndex"], contexts_.at(page)) << page;
    std::string expected = kAwkward;
    if (std::string_view(page) == "textarea" || std::string_view(page) == "codex") expected.erase(expected.find('\r'), 1);
    EXPECT_EQ(box, expected) << page;
  }
  EXPECT_EQ(filled, 1);
}

TEST_F(ClaudeInjectPages, TypeAndSubmitTypesOneBoxAndPressesEnter) {
  hide_self_emptying_box();
  const json answer = answer_of(run_async(claude_type_and_submit(td::test::installed_frame_bus(), "xyz", 0)));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["typed"], 3);
  EXPECT_EQ(answer["submit"], "enter");
  int filled = 0;
  for (const char* page : kPages) {
    if (std::string_view(page) == "loading" || box_of(page) != "xyz") continue;
    ++filled;
    EXPECT_EQ(answer["contextIndex"], contexts_.at(page));
    EXPECT_EQ(in_page(page, "document.body.getAttribute('data-events')"), "enter;") << page;
    EXPECT_EQ(answer["highlighted"], std::string_view(page) == "claude") << page;
  }
  EXPECT_EQ(filled, 1);
}

}  // namespace
}  // namespace td::ai
