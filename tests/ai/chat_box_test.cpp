// Typing a prompt through one chat web view: the script texts and the answer selection as tables,
// and the three page scripts plus the targeted evaluation in a real web view on a workbench
// fixture (tests/fixtures/ai/chatbox) with an outer and inner page, a hidden rich editor, an
// approval card and a disabled send button.

#include "ai/inject/typist.h"

#include "ai/pages/chat_contexts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture_pages.h"
#include "support/requirement.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "support/installed_frame_bus.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

// `"`, `\`, CR, LF and U+2028 (a line separator) in one prompt, each after the first 18 characters.
const std::string kAwkward = "Please check \"the\" path C:\\tmp\\x\r\nthen line two\nand\u2028three";

TEST(ChatBoxScriptText, TextsBecomeAsciiJsonLiterals) {
  struct Case {
    std::string text;
    std::string literal;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a \"q\" \\ x", R"("a \"q\" \\ x")"},
      {"cr\rlf\n", R"("cr\rlf\n")"},
      {"sep\u2028par\u2029", R"("sep\u2028par\u2029")"},
      {"</script>", R"("</script>")"},
      {"emoji \xF0\x9F\x98\x80", R"("emoji \ud83d\ude00")"},
      {"bad \xff byte", R"("bad \ufffd byte")"},
  };
  for (const Case& c : cases) EXPECT_EQ(js_text_literal(c.text), c.literal) << c.text;
}

TEST(ChatBoxScriptText, SwitchesAreCodeAndTextsAreLiterals) {
  const ComposerLocation at{"codex", "wv\"1", "textarea[aria-label=\"x\"]", ""};
  const std::string typing = chat_box_type_js(at, "p')\n", true, TypingPhase::verify);
  EXPECT_TRUE(typing.ends_with(R"(("wv\"1","textarea[aria-label=\"x\"]","p')\n",true,"",'verify'))")) << typing;
  EXPECT_TRUE(chat_box_type_js(at, "p", false, TypingPhase::type).ends_with(",false,\"\",'type')"));
  EXPECT_TRUE(chat_box_verify_js(at, "needle", true).ends_with(R"(("wv\"1","needle","textarea[aria-label=\"x\"]","",true))"));
  EXPECT_TRUE(linux_insert_text_js("w", "#b", "a\u2028b").ends_with(R"(("w","#b","a\u2028b"))"));
  for (const std::string& script : {typing, chat_box_verify_js(at, "n", false), linux_insert_text_js("w", "#b", "p")}) {
    EXPECT_TRUE(script.starts_with("(function (")) << script.substr(0, 40);
  }
}

TEST(ChatBoxTargeting, OnlyTheBooleanTrueMarksAnAnswer) {
  struct Case {
    const char* text;
    bool taken;
  };
  const Case cases[] = {
      {R"({"td_act":true,"ok":true})", true},
      {R"({"td_act":false,"ok":true})", false},
      {R"({"td_act":"true"})", false},
      {R"({"td_act":1})", false},
      {R"({"ok":true})", false},
      {R"({"td_verify":true})", false},
      {R"([{"td_act":true}])", false},
      {"not json", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(marked_answer(c.text, "td_act").has_value(), c.taken) << c.text;

  const std::vector<json> answers = {json("text"), json{{"td_act", false}, {"n", 1}}, json{{"td_act", true}, {"n", 2}},
                                     json{{"td_act", true}, {"n", 3}}};
  EXPECT_EQ(first_marked(answers, "td_act")->at("n"), 2);
  EXPECT_FALSE(first_marked(answers, "td_verify"));
  EXPECT_FALSE(first_marked({}, "td_act"));
}

constexpr const char* kInner = "aaaaaaaa-0001";
constexpr const char* kRich = "aaaaaaaa-0002";
constexpr const char* kApproval = "aaaaaaaa-0003";
constexpr const char* kSingle = "aaaaaaaa-0004";
constexpr const char* kDisabled = "aaaaaaaa-0005";
constexpr std::size_t kFrames = 9;  // the workbench and its chat pages

class ChatBoxPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (window_ && *window_) return;  // still open from an earlier suite of this fixture or an earlier repetition
    std::map<std::string, std::string> pages{{"/", test::ai_fixture("chatbox/workbench.html")}};
    for (const char* page : {"outer", "inner", "rich", "approval", "single", "disabled", "twins", "hidden"}) {
      pages[fmt::format("/stable-abc/{}.html", page)] = test::ai_fixture(fmt::format("chatbox/{}.html", page));
    }
    const test::FixturePages opened = test::open_fixture_pages(std::move(pages), {.label = "td-chat-box"});
    server_ = opened.server;
    window_ = opened.window;
    if (window_) test::wait_pages_loaded([](const std::string& url) { return is_ours(url); }, kFrames);
  }

  void SetUp() override {
    if (!window_) {
      TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
      return;
    }
    // Every test starts from empty boxes, no recorded events and an empty conversation.
    for (const char* page : {"inner", "rich", "disabled"}) {
      ASSERT_EQ(in_page(page,
                        "(function(){var b=document.getElementById('box');if(b.tagName==='TEXTAREA')b.value='';"
                        "else b.textContent='';document.body.removeAttribute('data-events');"
                        "document.body.removeAttribute('data-swallow');"
                        "var m=document.querySelector('.messages');if(m)m.textContent='';return 'ok';})()"),
                "ok")
          << page;
    }
  }

  static bool is_ours(const std::string& url) {
    return url == fmt::format("http://127.0.0.1:{}/", server_->port()) ||
           url.starts_with(fmt::format("http://localhost:{}/stable-abc/", server_->port()));
  }

  // Every frame's answer, by page file name ("workbench" for the top page).
  static std::map<std::string, std::string> everywhere(const std::string& script) {
    std::map<std::string, std::string> answers;
    // A loaded machine can leave a frame out of a round: ask again until all answered.
    for (int round = 0; round < 5 && answers.size() < kFrames; ++round) {
      for (const auto& answer : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5))) {
        if (!is_ours(answer.url)) continue;
        const auto slash = answer.url.rfind('/');
        const auto dot = answer.url.find(".html", slash);
        const std::string name = dot == std::string::npos ? "workbench" : answer.url.substr(slash + 1, dot - slash - 1);
        answers.try_emplace(name, answer.value);
      }
    }
    return answers;
  }
  static std::string in_page(const std::string& page, const std::string& script) {
    const auto answers = everywhere(script);
    const auto it = answers.find(page);
    return it == answers.end() ? "<no answer>" : it->second;
  }
  static json answer_of(const std::string& page, const std::string& script) {
    const std::string text = in_page(page, script);
    return text.empty() ? json("") : json::parse(text, nullptr, false);
  }
  static std::string events(const std::string& page) {
    return in_page(page, "document.body.getAttribute('data-events') || ''");
  }
  static ComposerLocation at(const char* webview, std::string composer = "#box", std::string submit = "#send") {
    return {"codex", webview, std::move(composer), std::move(submit)};
  }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
  // The routes this test's collections learn; each test starts knowing no web view's frame.
  CtxRoutes routes_;
};

TEST_F(ChatBoxPageTest, OnlyTheInnerPageOfTheNamedWebViewAnswers) {
  const std::string scripts[] = {chat_box_type_js(at(kInner), "hello there, this is a prompt", false, TypingPhase::type),
                                 linux_insert_text_js(kInner, "#box", "hello"),
                                 chat_box_verify_js(at(kInner), "hello", false)};
  for (const std::string& script : scripts) {
    const auto answers = everywhere(script);
    ASSERT_EQ(answers.size(), kFrames) << script.substr(0, 80);
    for (const auto& [page, text] : answers) {
      if (page == "inner") {
        EXPECT_FALSE(text.empty()) << script.substr(0, 80);
      } else {
        EXPECT_EQ(text, "") << page << ": " << script.substr(0, 80);
      }
    }
  }
}

TEST_F(ChatBoxPageTest, ThePromptReachesTheBoxAsSent) {
  const json typed = answer_of("inner", chat_box_type_js(at(kInner), kAwkward, false, TypingPhase::type));
  EXPECT_EQ(typed["td_act"], true);
  EXPECT_EQ(typed["ok"], true) << typed.dump();
  EXPECT_EQ(typed["submitted"], false);
  // The box reads it back; a textarea itself turns CR LF into LF.
  std::string read_back = kAwkward;
  read_back.erase(read_back.find('\r'), 1);
  EXPECT_EQ(json::parse(in_page("inner", "JSON.stringify(document.getElementById('box').value)"), nullptr, false),
            read_back);
  EXPECT_EQ(typed["typed"], read_back);
  EXPECT_EQ(events("inner"), "input;");

  // A rich box keeps every character: the awkward ones within the first 18 must stand in it exactly.
  const std::string leading = "a\"\\\r\n\u2028b and the rest of it";
  (void)in_page("rich", fmt::format("document.getElementById('box').textContent={},''", js_text_literal(leading)));
  const json verified = answer_of("rich", chat_box_type_js(at(kRich, "#box", ""), leading, false, TypingPhase::verify));
  EXPECT_EQ(verified["ok"], true) << verified.dump();
  EXPECT_EQ(verified["typed"], leading);
  std::string changed = leading;
  changed.replace(changed.find('\r'), 1, "\n");
  (void)in_page("rich", fmt::format("document.getElementById('box').textContent={},''", js_text_literal(changed)));
  EXPECT_EQ(answer_of("rich", chat_box_type_js(at(kRich, "#box", ""), leading, false, TypingPhase::verify))["error"],
            "the chat box did not accept the text");
}

TEST_F(ChatBoxPageTest, SendPressesTheButtonAsAPointerWouldOrEnter) {
  const json sent = answer_of("inner", chat_box_type_js(at(kInner), "ship the release notes today", true, TypingPhase::type));
  EXPECT_EQ(sent["ok"], true) << sent.dump();
  EXPECT_EQ(sent["submitted"], true);
  EXPECT_EQ(sent["typed"], "ship the release notes today");
  EXPECT_EQ(events("inner"),
            "input;pointerdown:PointerEvent;mousedown:MouseEvent;pointerup:PointerEvent;mouseup:MouseEvent;click;");
  EXPECT_EQ(in_page("inner", "document.getElementById('messages').textContent"), "ship the release notes today");

  struct Case {
    const char* name;
    const char* page;
    ComposerLocation location;
    const char* events;
  };
  const Case cases[] = {
      {"no send selector", "inner", at(kInner, "#box", ""), "input;enter;"},
      {"a selector that finds nothing", "inner", at(kInner, "#box", "#gone"), "input;enter;"},
      {"a disabled button", "disabled", at(kDisabled), "keydown:Enter:Enter:13:13:true:true;"},
  };
  for (const Case& c : cases) {
    (void)in_page(c.page, "document.body.removeAttribute('data-events'),''");
    const json answer = answer_of(c.page, chat_box_type_js(c.location, "send this with enter please", true, TypingPhase::type));
    EXPECT_EQ(answer["submitted"], true) << c.name << answer.dump();
    EXPECT_EQ(events(c.page), c.events) << c.name;
  }
}

TEST_F(ChatBoxPageTest, AnApprovalCardNeedsTheUserAndOneButtonIsNoCard) {
  const json card = answer_of("approval", chat_box_type_js(at(kApproval), "go on with the build", true, TypingPhase::type));
  EXPECT_EQ(card, json({{"td_act", true},
                        {"ok", false},
                        {"needs_you", true},
                        {"error", "the AI is waiting for an approval in that tab (its chat box is replaced by an approval card)"},
                        {"card", "Claude wants to run: rm -rf build Allow Deny"},
                        {"buttons", {"Allow", "Deny"}}}));
  for (const TypingPhase phase : {TypingPhase::type, TypingPhase::verify}) {
    EXPECT_EQ(answer_of("single", chat_box_type_js(at(kSingle), "go on with the build", true, phase)),
              json({{"td_act", true}, {"ok", false}, {"error", "chat box not found in its own webview"}}));
  }
  EXPECT_EQ(answer_of("single", linux_insert_text_js(kSingle, "#box", "x")),
            json({{"td_act", true}, {"ok", false}, {"error", "chat box not found in its own webview"}}));
}

TEST_F(ChatBoxPageTest, ARichEditorTakesTrustedInsertAndIsOnlyReadBack) {
  const json asked = answer_of("rich", chat_box_type_js(at(kRich), "a prompt for the rich editor", true, TypingPhase::type));
  EXPECT_EQ(asked, json({{"td_act", true}, {"ok", false}, {"needs_trusted", true}}));
  EXPECT_EQ(in_page("rich", "document.getElementById('box').textContent"), "");

  (void)in_page("rich", "document.getElementById('box').textContent='old words',''");
  const json inserted = answer_of("rich", linux_insert_text_js(kRich, "#box", "fresh prompt text"));
  EXPECT_EQ(inserted, json({{"td_act", true}, {"ok", true}, {"via", "insertText"}}));
  EXPECT_EQ(in_page("rich", "document.getElementById('box').textContent"), "fresh prompt text");

  // The editor shows the Markdown as it renders it: list items and emphasis, no markers.
  const std::string prompt_md = "Please review this: - item *one*\n- item two with `code`";
  const std::string rendered =
      "<p>Please review this:</p><ul><li>item <em>one</em></li><li>item two with <code>code</code></li></ul>";
  struct Case {
    const char* name;
    std::string html;  // what the editor shows
    json expected;     // the answer's members checked
    const char* events;
  };
  const Case cases[] = {
      {"reformatted Markdown", rendered,
       {{"ok", true}, {"submitted", true}, {"typed", "Please review this:item oneitem two with code"}}, "click;"},
      {"leftover words", rendered + "<p>and more</p>",
       {{"ok", false},
        {"submitted", false},
        {"error", "the chat box still holds other text, refusing to send it"},
        {"got", "Please review this:item oneitem two with codeand more"},
        {"length_got", 45},
        {"length_expected", 38},
        {"differs_at", 38},
        {"expected_there", ""},
        {"got_there", "andmore"}},
       ""},
      {"other text first", "<p>other item one</p>",
       {{"ok", false}, {"error", "the chat box did not accept the text"}, {"got", "other item one"}}, ""},
  };
  for (const Case& c : cases) {
    (void)in_page("rich", fmt::format("document.body.removeAttribute('data-events'),"
                                      "document.getElementById('box').innerHTML={},''",
                                      js_text_literal(c.html)));
    const json answer = answer_of("rich", chat_box_type_js(at(kRich, "#box", "button.sendButton_x1"), prompt_md, true, TypingPhase::verify));
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(answer[key], value) << c.name << ": " << key;
    EXPECT_EQ(events("rich"), c.events) << c.name;
    // Verify never types.
    EXPECT_EQ(in_page("rich", "document.getElementById('box').innerHTML"), c.html) << c.name;
  }
}

TEST_F(ChatBoxPageTest, AShortPromptMustStandWholeInTheBox) {
  (void)in_page("rich", "document.getElementById('box').textContent='hi the',''");
  EXPECT_EQ(answer_of("rich", chat_box_type_js(at(kRich), "hi there", false, TypingPhase::verify))["error"],
            "the chat box did not accept the text");
  (void)in_page("rich", "document.getElementById('box').textContent='hi there',''");
  EXPECT_EQ(answer_of("rich", chat_box_type_js(at(kRich), "hi there", false, TypingPhase::verify))["ok"], true);
}

TEST_F(ChatBoxPageTest, ALineFeedARichEditorShowsAsALineBreakStillCounts) {
  // As a rich editor stores typed line feeds: a line break and a new paragraph, no character.
  const std::string prompt = "ab\ncd\nef and the rest of it";
  (void)in_page("rich", "document.getElementById('box').innerHTML='ab<br>cd<p>ef and the rest of it</p>',''");
  const json verified = answer_of("rich", chat_box_type_js(at(kRich), prompt, false, TypingPhase::verify));
  EXPECT_EQ(verified["ok"], true) << verified.dump();
  EXPECT_EQ(verified["typed"].get<std::string>().substr(0, 6), "ab\ncd\n");
  // Other words are still refused.
  (void)in_page("rich", "document.getElementById('box').innerHTML='ab<br>cx<p>ef and the rest of it</p>',''");
  EXPECT_EQ(answer_of("rich", chat_box_type_js(at(kRich), prompt, false, TypingPhase::verify))["error"],
            "the chat box did not accept the text");
}

TEST_F(ChatBoxPageTest, TheDeliveryCheckFindsThePromptAndResendsOnce) {
  const std::string prompt = "a \"q\" \\ x\ny and more words here";
  const std::string needle = "a \"q\" \\ x y and more words here";
  // Typed but the page swallowed the send: the prompt is still in the box.
  (void)in_page("inner", "document.body.setAttribute('data-swallow','1'),''");
  ASSERT_EQ(answer_of("inner", chat_box_type_js(at(kInner), prompt, true, TypingPhase::type))["submitted"], true);
  const json first = answer_of("inner", chat_box_verify_js(at(kInner), needle, true));
  EXPECT_EQ(first, json({{"td_verify", true}, {"present", false}, {"still_in_box", true}}));
  // The resend went through: one copy in the conversation, the box empty.
  EXPECT_EQ(events("inner"),
            "input;pointerdown:PointerEvent;mousedown:MouseEvent;pointerup:PointerEvent;mouseup:MouseEvent;click;click;");
  const json second = answer_of("inner", chat_box_verify_js(at(kInner), needle, false));
  EXPECT_EQ(second, json({{"td_verify", true}, {"present", true}, {"still_in_box", false}}));
  EXPECT_EQ(events("inner"),
            "input;pointerdown:PointerEvent;mousedown:MouseEvent;pointerup:PointerEvent;mouseup:MouseEvent;click;click;");

  // Resend with Enter when there is no send button.
  (void)in_page("inner", "document.body.removeAttribute('data-events'),document.getElementById('messages').textContent='',"
                         "document.getElementById('box').value='one more prompt',''");
  EXPECT_EQ(answer_of("inner", chat_box_verify_js(at(kInner, "#box", ""), "one more prompt", true))["still_in_box"], true);
  EXPECT_EQ(events("inner"), "enter;");
  // Not in the box and not in the conversation.
  EXPECT_EQ(answer_of("inner", chat_box_verify_js(at(kInner), "never sent anywhere", true)),
            json({{"td_verify", true}, {"present", false}, {"still_in_box", false}}));
}

TEST_F(ChatBoxPageTest, TargetedEvaluationTakesTheMarkedAnswerOfTheWebView) {
  const std::string script = chat_box_type_js(at(kInner), "targeted prompt text here", false, TypingPhase::type);
  for (const std::string& webview : {std::string(kInner), std::string()}) {
    const auto answer = run_async(ai_threads_eval_targeted(test::host_frame_bus(), routes_, webview::GateContext{}, webview, script, "td_act"));
    ASSERT_TRUE(answer) << "webview '" << webview << "'";
    EXPECT_EQ((*answer)["typed"], "targeted prompt text here");
  }
  // The approval card's answer comes back through the same road.
  const auto card = run_async(ai_threads_eval_targeted(
      test::host_frame_bus(), routes_, webview::GateContext{}, kApproval, chat_box_type_js(at(kApproval), "x", false, TypingPhase::type), "td_act"));
  ASSERT_TRUE(card);
  EXPECT_EQ((*card)["needs_you"], true);
  // No frame answers with this marker, and no frame carries this web view.
  EXPECT_FALSE(run_async(ai_threads_eval_targeted(test::host_frame_bus(), routes_, webview::GateContext{}, kInner, script, "td_verify")));
  EXPECT_FALSE(run_async(ai_threads_eval_targeted(
      test::host_frame_bus(), routes_, webview::GateContext{}, "ffffffff-0009",
      chat_box_type_js(at("ffffffff-0009"), "x", false, TypingPhase::type), "td_act")));
}

TEST_F(ChatBoxPageTest, AWebViewACollectionHasSeenIsTypedIntoInItsOwnFrameAlone) {
  // The probe's collection: the outer page carries the inner page's id in its address too, but
  // holds no chat box, so only the inner page becomes the web view's route.
  const std::vector<json> probed =
      run_async(ai_threads_collect_contexts(test::host_frame_bus(), routes_, webview::GateContext{},
                                          inject_probe_js({"no such text anywhere"})));
  std::size_t answering = 0;
  for (const json& answer : probed) answering += answer.value("webview_id", "") == kInner ? 1 : 0;
  ASSERT_EQ(answering, 2u) << json(probed).dump();
  ASSERT_TRUE(ai_threads_webview_frame_known(routes_, kInner));

  // A script for the web view reaches its inner page and no other frame.
  (void)in_page("inner", "window.__tdSeen='',''");
  ASSERT_EQ(run_async(ai_threads_eval_in_webview(test::host_frame_bus(), routes_, webview::GateContext{}, kInner,
                                                 "window.__tdSeen='here','ran'")), "ran");
  const auto seen = everywhere("String(window.__tdSeen||'')");
  ASSERT_EQ(seen.size(), kFrames);
  for (const auto& [page, text] : seen) EXPECT_EQ(text, page == "inner" ? "here" : "") << page;

  // The typing goes the same way and answers as the walk of every frame did.
  const auto typed = run_async(ai_threads_eval_targeted(
      test::host_frame_bus(), routes_, webview::GateContext{}, kInner, chat_box_type_js(at(kInner), "one frame only, please", false, TypingPhase::type),
      "td_act"));
  ASSERT_TRUE(typed);
  EXPECT_EQ((*typed)["typed"], "one frame only, please");
  // A web view no collection has seen answers nothing this way; the typing then walks every frame.
  EXPECT_FALSE(ai_threads_webview_frame_known(routes_, "ffffffff-0009"));
  EXPECT_FALSE(run_async(
      ai_threads_eval_in_webview(test::host_frame_bus(), routes_, webview::GateContext{}, "ffffffff-0009", "'x'")));
}

// The web view's own frame answers first; only an answer without the marker sends the script on to
// every frame, and a frame that gave no answer (it may have typed already) ends it with nothing.
TEST_F(ChatBoxPageTest, AnUnmarkedDirectAnswerSendsTheScriptToEveryFrame) {
  (void)run_async(ai_threads_collect_contexts(test::host_frame_bus(), routes_, webview::GateContext{},
                                          inject_probe_js({"no such text anywhere"})));
  ASSERT_TRUE(ai_threads_webview_frame_known(routes_, kInner));
  struct Case {
    std::string direct;       // the inner page's answer (the web view's recorded frame)
    std::string from;         // whose answer is taken: "inner", "rich" or "" for nothing
    bool fanned_out;
  };
  const Case cases[] = {
      {R"({"td_act":true,"from":"inner"})", "inner", false},
      {R"({"td_act":false,"from":"inner"})", "rich", true},
      {R"({"from":"inner"})", "rich", true},
      {R"({"td_act":"true","from":"inner"})", "rich", true},
      {"not json", "rich", true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direct);
    (void)everywhere("window.__tdRuns=0,''");
    // Counts its runs in each frame; the inner page answers the case's text, the rich page a
    // marked answer of its own, every other frame the empty text.
    const std::string script = fmt::format(
        "(function(){{window.__tdRuns=(window.__tdRuns||0)+1;var h=location.href;"
        "if(h.indexOf('/inner.html')>=0)return {};"
        "return h.indexOf('/rich.html')>=0?'{{\"td_act\":true,\"from\":\"rich\"}}':'';}})()",
        js_text_literal(c.direct));
    const auto answer = run_async(ai_threads_eval_targeted(test::host_frame_bus(), routes_, webview::GateContext{}, kInner, script, "td_act"));
    if (c.from.empty()) {
      EXPECT_FALSE(answer);
    } else {
      ASSERT_TRUE(answer);
      EXPECT_EQ((*answer)["from"], c.from);
    }
    const auto runs = everywhere("String(window.__tdRuns||0)");
    ASSERT_EQ(runs.size(), kFrames);
    EXPECT_EQ(runs.at("inner"), c.fanned_out ? "2" : "1");
    EXPECT_EQ(runs.at("rich"), c.fanned_out ? "1" : "0");
  }
}

TEST_F(ChatBoxPageTest, TheLiveCheckReadsTheConversationTheChatViewShows) {
  // Only the inner page of the first view shows a conversation.
  ASSERT_EQ(in_page("inner", "location.href.indexOf('inner.html')<0?'':(document.getElementById('box')"
                             ".setAttribute('data-above-composer-conversation-id','conv-0123'),'ok')"),
            "ok");
  EXPECT_EQ(run_async(ai_threads_live_conv_mismatch(test::host_frame_bus(), routes_, {}, kInner, {"another"})), "conv-0123");
  EXPECT_EQ(run_async(ai_threads_live_conv_mismatch(test::host_frame_bus(), routes_, {}, kInner, {"another", "CONV-0123"})), std::nullopt);
  // A view that shows no conversation, and one no frame carries, are no evidence either way.
  EXPECT_EQ(run_async(ai_threads_live_conv_mismatch(test::host_frame_bus(), routes_, {}, kRich, {"another"})), std::nullopt);
  EXPECT_EQ(run_async(ai_threads_live_conv_mismatch(test::host_frame_bus(), routes_, {}, "ffffffff-0009", {"another"})), std::nullopt);
  (void)in_page("inner", "document.getElementById('box').removeAttribute('data-above-composer-conversation-id'),''");
}

TEST_F(ChatBoxPageTest, TheLocateScriptNamesEachBoxAndButtonUniquely) {
  const std::string script(chat_context_script());
  struct Case {
    const char* page;
    json expected;
  };
  const Case cases[] = {
      // The label in double quotes; the button by its label.
      {"inner",
       {{"composer_sel", R"(textarea[aria-label="Message input"])"},
        {"submit_sel", R"(button[aria-label="Send"])"},
        {"webview_id", kInner},
        {"visible", true}}},
      // Two composers share the tag, role and label: the structural path from the id names the
      // first; the send button is the rightmost small one of its rounded box.
      {"twins",
       {{"composer_sel", "#main-panel > div > div"},
        {"submit_sel", "#main-panel > div > button:nth-of-type(2)"},
        {"visible", true}}},
      {"hidden", {{"composer_sel", R"(textarea[placeholder="Ask me"])"}, {"submit_sel", ""}, {"visible", false}}},
      // The rich page's button by its module-style class.
      {"rich", {{"composer_sel", R"(div[role="textbox"][aria-label="Message input"])"}, {"submit_sel", R"(button[class*="sendButton_"])"}}},
  };
  const auto answers = everywhere(script);
  for (const Case& c : cases) {
    const auto it = answers.find(c.page);
    ASSERT_NE(it, answers.end()) << c.page;
    const json record = json::parse(it->second, nullptr, false);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(record[key], value) << c.page << ": " << key;
    // Each selector finds its element in that frame.
    const std::string check = fmt::format("(function(){{var c=document.querySelector({});var s={};"
                                          "return String(!!c)+','+String(!s||!!document.querySelector(s));}})()",
                                          js_text_literal(record["composer_sel"].get<std::string>()),
                                          js_text_literal(record["submit_sel"].get<std::string>()));
    EXPECT_EQ(in_page(c.page, check), "true,true") << c.page;
  }
  // Neither a chat web view's address nor a page without a composer answers.
  EXPECT_EQ(answers.at("workbench"), "");
  EXPECT_EQ(answers.at("approval"), "");
}

}  // namespace
}  // namespace td::ai
