// The Claude panel driver's page scripts in a real web view on a workbench fixture with two chat
// frames (tests/fixtures/ai/claudepanel) whose bodies each test fills: which compose box the
// finder takes, the send press, the readiness probe, the levers' clicks, the conversation state,
// and the whole send press and state check over the live frames.

#include "ai/claude/claude_panel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "claude_panel_fixture.h"
#include "support/requirement.h"
#include "webview/eval/frame_eval.h"
#include "webview/webview_test_support.h"
#include "support/installed_frame_bus.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

// A Claude conversation page known by its permission-mode marker.
std::string claude_page(const std::string& inner) {
  return "<div data-permission-mode=\"default\"></div>" + inner;
}

// A form whose box and submit controls record what reached them into the body's data attributes.
std::string send_form(const std::string& buttons) {
  return claude_page(
      "<form onsubmit=\"event.preventDefault()\">"
      "<div role=\"textbox\" aria-label=\"Message input\" contenteditable=\"true\" style=\"width:300px;height:40px\" "
      "onkeydown=\"document.body.dataset.keys=(document.body.dataset.keys||'')+event.type+':'+event.key+':'+"
      "event.keyCode+';'\" onkeypress=\"document.body.dataset.keys+=event.type+';'\" "
      "onkeyup=\"document.body.dataset.keys+=event.type+';'\">hello</div>" +
      buttons + "</form>");
}

constexpr const char* kRecordClick = "onclick=\"document.body.dataset.clicked=(document.body.dataset.clicked||'')+this.id+';'\"";

class ClaudePanelPages : public test::ClaudePanelFixture {};

TEST_F(ClaudePanelPages, TheFinderTakesTheFirstSelectorWithAVisibleBoxThenTheLargest) {
  struct Case {
    const char* what;
    std::string boxes;
    json compose_text;
    int input_count;
  };
  const Case cases[] = {
      {"selector order beats size",
       "<textarea aria-label=\"Message\" style=\"width:400px;height:200px\">huge</textarea>"
       "<div role=\"textbox\" aria-label=\"Message input\" style=\"width:100px;height:20px\">first</div>",
       "first", 2},
      {"hidden and too small boxes of the first selector do not count; the larger text area wins",
       "<div role=\"textbox\" aria-label=\"Message input\" style=\"display:none\">hidden</div>"
       "<div role=\"textbox\" aria-label=\"Message input\" style=\"width:20px;height:40px\">narrow</div>"
       "<div role=\"textbox\" aria-label=\"Message input\" style=\"width:100px;height:8px\">flat</div>"
       "<textarea aria-label=\"Message\" style=\"width:60px;height:20px\">small</textarea>"
       "<textarea aria-label=\"Message\" style=\"width:200px;height:50px\">big</textarea>",
       "big", 2},
      {"equal areas: the first met",
       "<textarea placeholder=\"Ask Claude\" style=\"width:100px;height:20px\">one</textarea>"
       "<textarea placeholder=\"Ask Claude\" style=\"width:100px;height:20px\">two</textarea>",
       "one", 0},
      {"blanks are kept and count as empty", "<textarea aria-label=\"Message\" style=\"width:200px;height:50px\">  \n </textarea>",
       "  \n ", 1},
      {"no usable box", "<textarea readonly style=\"width:200px;height:50px\">ro</textarea>", nullptr, 0},
  };
  for (const auto& c : cases) {
    set_page("chat-a", claude_page(c.boxes));
    const json state = json_in(claude_conversation_state_js(), "chat-a");
    EXPECT_EQ(state["compose_text"], c.compose_text) << c.what << "\n" << state.dump();
    EXPECT_EQ(state["ready"], !c.compose_text.is_null()) << c.what;
    EXPECT_EQ(state["input_count"], c.input_count) << c.what;
    if (c.compose_text.is_string()) {
      EXPECT_EQ(state["compose_empty"], c.compose_text.get<std::string>().find_first_not_of(" \n") == std::string::npos)
          << c.what;
    } else {
      EXPECT_TRUE(state["compose_empty"].is_null()) << c.what;
    }
  }
}

TEST_F(ClaudePanelPages, ConversationStateKnowsClaudeFromOtherAgentsAndReadsThePage) {
  const std::string box = "<textarea aria-label=\"Message input\" style=\"width:200px;height:50px\">x</textarea>";
  const std::pair<std::string, bool> pages[] = {
      {"<p>Type /model to pick the right tool</p>" + box, true},
      {"<div role=\"textbox\" aria-label=\"Message input\" style=\"width:200px;height:40px\"></div>", true},
      {"<p>Ask for follow-up changes</p><div role=\"textbox\" aria-label=\"Message input\" "
       "style=\"width:200px;height:40px\"></div>", false},
      {"<p>ctrl esc to focus or unfocus Claude. Ask Gemini</p>" + box, false},
      {"<p>Ask Kimi Code</p><div data-permission-mode=\"x\"></div>" + box, true},  // the marker settles it
      {box, true},  // the box's own label is Claude's
      {"<textarea aria-label=\"Message\" style=\"width:200px;height:50px\">x</textarea>", false},
  };
  for (const auto& [html, claude] : pages) {
    set_page("chat-a", html);
    const json state = json_in(claude_conversation_state_js(), "chat-a");
    if (claude) {
      EXPECT_FALSE(state.contains("not_claude")) << html << "\n" << state.dump();
    } else {
      EXPECT_EQ(state, json({{"ready", false}, {"not_claude", true}})) << html;
    }
  }

  set_page("chat-a", claude_page("<div class=\"turn user-message\">q</div><div class=\"turn assistantMessage\">a</div>"
                                 "<div class=\"Message\">m</div><p>Queue another message</p>" + box));
  EXPECT_EQ(json_in(claude_conversation_state_js(), "chat-a"),
            json({{"ready", true}, {"compose_text", "x"}, {"compose_empty", false}, {"input_count", 1}, {"turns", 2},
                  {"msgs", 3}, {"answering", true}}));
  set_page("chat-a", claude_page("<button title=\"Stop generating\">s</button>" + box));
  EXPECT_EQ(json_in(claude_conversation_state_js(), "chat-a")["answering"], true);
  set_page("chat-a", claude_page(box));
  EXPECT_EQ(json_in(claude_conversation_state_js(), "chat-a")["answering"], false);
}

TEST_F(ClaudePanelPages, TheFocusGuardAnswersOnlyForTheFocusedDocument) {
  set_page("chat-a", claude_page("<textarea aria-label=\"Message\" style=\"width:200px;height:50px\">a</textarea>"));
  set_page("chat-b", claude_page("<textarea aria-label=\"Message\" style=\"width:200px;height:50px\">b</textarea>"));
  // Neither frame was ever given the focus.
  const json unfocused = {{"ready", false}, {"not_focused", true}};
  EXPECT_EQ(json_in(claude_conversation_state_guarded_js(), "chat-a"), unfocused);
  EXPECT_EQ(json_in(claude_conversation_state_guarded_js(), "chat-b"), unfocused);

  // Without a focused conversation the check falls back to the plain pass and reports one of them,
  // with the frame's own context id.
  const json state = run_async(claude_conversation_state(td::test::installed_frame_bus()));
  ASSERT_EQ(state["ok"], true) << state.dump();
  ASSERT_EQ(state["ready"], true) << state.dump();
  const std::string page = state["compose_text"] == "a" ? "chat-a" : "chat-b";
  const auto frame = in_page("1", page);
  ASSERT_TRUE(frame);
  EXPECT_EQ(state["contextIndex"], frame->ctx);
  EXPECT_TRUE(state.contains("_hints"));
}

TEST_F(ClaudePanelPages, ConversationStateFindsNothingWithoutAReadyClaudePage) {
  set_page("chat-a", "<p>Ask for follow-up changes</p><div role=\"textbox\" aria-label=\"Message input\" "
                     "style=\"width:200px;height:40px\"></div>");
  set_page("chat-b", claude_page("<p>loading</p>"));
  EXPECT_EQ(run_async(claude_conversation_state(td::test::installed_frame_bus())),
            json({{"ok", true},
                  {"ready", false},
                  {"compose_text", nullptr},
                  {"compose_empty", nullptr},
                  {"input_count", 0},
                  {"turns", 0},
                  {"_hint",
                   "No visible Claude Message input in any VS Code context, the tab isn't open or hasn't finished "
                   "loading yet."}}));
}

TEST_F(ClaudePanelPages, TheSendPressClicksOnlyAPlainUsableSubmitButton) {
  struct Case {
    const char* what;
    std::string buttons;
    const char* answer;
    const char* clicked;
  };
  const Case cases[] = {
      {"usable send button", fmt::format("<button type=\"submit\" id=\"send\" {}>send</button>", kRecordClick),
       "clicked", "send;"},
      {"disabled send button: Enter",
       fmt::format("<button type=\"submit\" id=\"send\" disabled {}>send</button>", kRecordClick), "enter", ""},
      {"a labelled submit button is the stop button, never pressed",
       fmt::format("<button type=\"submit\" id=\"stop\" aria-label=\"Stop\" {}>stop</button>", kRecordClick), "enter",
       ""},
      {"no button", "", "enter", ""},
  };
  for (const auto& c : cases) {
    set_page("chat-a", send_form(c.buttons));
    EXPECT_EQ(text_in(claude_submit_js(), "chat-a"), c.answer) << c.what;
    EXPECT_EQ(recorded("chat-a", "clicked"), c.clicked) << c.what;
    EXPECT_EQ(recorded("chat-a", "keys"), std::string(c.answer) == "enter" ? "keydown:Enter:13;keypress;keyup;" : "")
        << c.what;
  }
  set_page("chat-a", claude_page("<p>no box</p>"));
  EXPECT_EQ(text_in(claude_submit_js(), "chat-a"), "no_input");
}

TEST_F(ClaudePanelPages, TheSubmitActsInOneFrameOnly) {
  const std::string form = send_form(fmt::format("<button type=\"submit\" id=\"send\" {}>send</button>", kRecordClick));
  set_page("chat-a", form);
  set_page("chat-b", form);
  const json pressed = answer_of(run_async(claude_submit(td::test::installed_frame_bus())));
  ASSERT_EQ(pressed["ok"], true) << pressed.dump();
  EXPECT_EQ(pressed["submitted"], true);
  EXPECT_EQ(pressed["method"], "clicked");
  const auto a = in_page("1", "chat-a");
  const auto b = in_page("1", "chat-b");
  ASSERT_TRUE(a && b);
  const std::string pressed_page = pressed["contextIndex"] == a->ctx ? "chat-a" : "chat-b";
  const std::string other_page = pressed_page == "chat-a" ? "chat-b" : "chat-a";
  EXPECT_EQ(recorded(pressed_page, "clicked"), "send;");
  EXPECT_EQ(recorded(other_page, "clicked"), "");  // both had a send button; only one was pressed

  // Given a frame, that frame alone.
  set_page("chat-a", form);
  set_page("chat-b", form);
  EXPECT_EQ(answer_of(run_async(claude_submit(td::test::installed_frame_bus(), b->ctx))),
            json({{"ok", true}, {"submitted", true}, {"method", "clicked"}, {"contextIndex", b->ctx}}));
  EXPECT_EQ(recorded("chat-a", "clicked"), "");
  EXPECT_EQ(recorded("chat-b", "clicked"), "send;");

  // A given frame without a box is not made up for by another frame.
  set_page("chat-b", claude_page(""));
  const json failed = {{"ok", false}, {"error", std::string(kNoComposeBox)}};
  const auto refused = run_async(claude_submit(td::test::installed_frame_bus(), b->ctx));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, RefusalCode::no_compose_box);
  EXPECT_EQ(refused.error().answer(), failed);
  EXPECT_EQ(recorded("chat-a", "clicked"), "");
  set_page("chat-a", claude_page(""));
  EXPECT_EQ(answer_of(run_async(claude_submit(td::test::installed_frame_bus()))), failed);
}

TEST_F(ClaudePanelPages, ReadinessProbe) {
  const std::pair<std::string, const char*> cases[] = {
      {"<div aria-label=\"Message input\"></div><button>Claude.ai Subscription</button>", "ready-input"},
      {"<button>Claude.ai Subscription</button>", "ready-auth"},
      {"<div role=\"button\" aria-label=\"claude.ai subscription\">Sign in</div>", "ready-auth"},
      {"<a aria-label=\"Subscription\">Claude.ai</a>", "ready-auth"},  // text, a blank, then the label
      {"<a>Claude.ai</a><a>Subscription</a>", "not-ready"},
      {"<p>Continue in Browser to finish signing in</p>", "ready-auth"},
      {"<p style=\"display:none\">continue in browser</p>", "not-ready"},
      {"<button>Anthropic Console</button>", "not-ready"},
  };
  for (const auto& [html, ready] : cases) {
    set_page("chat-a", html);
    EXPECT_EQ(text_in(claude_panel_ready_js(), "chat-a"), ready) << html;
  }
}

TEST_F(ClaudePanelPages, LeverClicksLookFirstAndClickOnlyWhenAsked) {
  struct Case {
    const char* which;
    std::string html;
    const char* hit;
    const char* miss;
  };
  const Case cases[] = {
      {"open", fmt::format("<a id=\"open\" aria-label=\"Claude Code: Open\" {}>o</a>", kRecordClick), "clicked-open",
       "no-open-button"},
      {"activity",
       fmt::format("<div class=\"part activitybar\"><a id=\"icon\" aria-label=\"Claude Code\" {}>c</a></div>",
                   kRecordClick),
       "clicked-activity", "no-activity-icon"},
      {"new-session",
       fmt::format("<button id=\"other\" {}>History</button><button id=\"plus\" {}>+  New</button>", kRecordClick,
                   kRecordClick),
       "clicked-new-session", "no-new-session"},
      {"new-session", fmt::format("<a id=\"chat\" aria-label=\"New Chat\" {}></a>", kRecordClick),
       "clicked-new-session", "no-new-session"},
  };
  for (const auto& c : cases) {
    set_page("chat-a", c.html);
    EXPECT_EQ(text_in(claude_panel_click_js(c.which, false), "chat-a"), "present") << c.which;
    EXPECT_EQ(recorded("chat-a", "clicked"), "") << c.which;
    EXPECT_EQ(text_in(claude_panel_click_js(c.which, true), "chat-a"), c.hit) << c.which;
    EXPECT_EQ(recorded("chat-a", "clicked").size() > 0, true) << c.which;
    EXPECT_EQ(recorded("chat-a", "clicked").find("other"), std::string::npos) << c.which;
    set_page("chat-a", "<p>nothing</p>");
    EXPECT_EQ(text_in(claude_panel_click_js(c.which, true), "chat-a"), c.miss) << c.which;
  }
}

}  // namespace
}  // namespace td::ai
