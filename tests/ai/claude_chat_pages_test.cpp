// The Claude chat page scripts in a real web view on the two-chat workbench fixture
// (tests/fixtures/ai/claudepanel): the Remote Control probe's reading of a page, the state read
// over the live frames, and the demo's send-button click, empty-box check and Enter key.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_remote_control.h"
#include "ai/demo/demo_chat_actions.h"
#include "claude_panel_fixture.h"
#include "support/requirement.h"
#include "webview/eval/frame_eval.h"
#include "webview/webview_test_support.h"
#include "support/installed_frame_bus.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

constexpr const char* kBox =
    "<div role=\"textbox\" aria-label=\"Message input\" contenteditable=\"true\" style=\"width:300px;height:40px\" "
    "onkeydown=\"document.body.dataset.keys=(document.body.dataset.keys||'')+event.type+':'+event.key+':'+"
    "event.keyCode+';'\" onkeyup=\"document.body.dataset.keys+=event.type+';'\">";

std::string chat(const std::string& lines, const std::string& compose = "") {
  std::string html = "<div class=\"messages\">";
  html += lines;
  html += "</div>";
  html += kBox;
  html += compose;
  html += "</div>";
  return html;
}

class ClaudeChatPages : public test::ClaudePanelFixture {};

const std::string kLinkA = "https://claude.ai/code/session_01AAA";
const std::string kLinkB = "https://claude.ai/code/session_bb-9_Z";

TEST_F(ClaudeChatPages, TheRemoteControlProbeReadsTheLastLineAndTheLastLink) {
  struct Case {
    const char* what;
    std::string html;
    json answer;
  };
  const Case cases[] = {
      {"no compose input: not a chat page", "<p>Remote Control active</p>", json{{"skip", true}}},
      {"Claude's send control without a box is no chat either",
       "<button type=\"submit\" data-permission-mode=\"default\">go</button><p>Remote Control active</p>",
       json{{"skip", true}}},
      {"a text area of a page that is not Claude's (an editor, another agent)",
       "<div class=\"monaco-editor\"><textarea></textarea></div><p>nothing about remote control here</p>",
       json{{"skip", true}}},
      {"a text area beside Claude's send control counts as the input",
       "<textarea></textarea><button type=\"submit\" data-permission-mode=\"default\">go</button>",
       json{{"has", false}, {"on", false}, {"off", false}, {"url", ""}}},
      {"on with its link", chat("<p>Remote Control active \u00b7 " + kLinkA + "</p>"),
       json{{"has", true}, {"on", true}, {"off", false}, {"url", kLinkA}}},
      {"the last line decides: turned off after being active",
       chat("<p>Remote Control active " + kLinkA + "</p><p>remote control turned off</p>"),
       json{{"has", true}, {"on", false}, {"off", true}, {"url", kLinkA}}},
      {"disconnected also matches connected, and off wins",
       chat("<p>Remote Control connected</p><p>Remote Control disconnected</p>"),
       json{{"has", true}, {"on", false}, {"off", true}, {"url", ""}}},
      {"off as a whole word", chat("<p>REMOTE CONTROL: off</p>"),
       json{{"has", true}, {"on", false}, {"off", true}, {"url", ""}}},
      {"a line that is neither", chat("<p>Remote Control starting\u2026</p>"),
       json{{"has", true}, {"on", false}, {"off", false}, {"url", ""}}},
      {"several links: the last one", chat("<p>Remote Control active " + kLinkA + "</p><p>moved to " + kLinkB +
                                           "</p><p>see https://claude.ai/code/other_1</p>"),
       json{{"has", true}, {"on", true}, {"off", false}, {"url", kLinkB}}},
  };
  for (const auto& c : cases) {
    set_page("chat-a", c.html);
    EXPECT_EQ(json::parse(text_in(claude_rc_probe_js(), "chat-a"), nullptr, false), c.answer) << c.what;
  }
}

TEST_F(ClaudeChatPages, TheStateComesFromTheFirstChatPageOfTheLiveFrames) {
  set_page("chat-a", "<p>Remote Control disconnected</p>");  // no input: skipped
  set_page("chat-b", chat("<p>Remote Control active " + kLinkB + "</p>"));
  RcState state = run_async(claude_rc_state(td::test::installed_frame_bus(), std::nullopt));
  EXPECT_EQ(state.active, RcActive::on);
  EXPECT_EQ(state.url, kLinkB);

  // Held to one frame: only that frame's page counts.
  state = run_async(claude_rc_state(td::test::installed_frame_bus(), context_of("chat-a")));
  EXPECT_EQ(state.active, RcActive::unknown);
  EXPECT_EQ(state.url, std::nullopt);

  // Both chat pages: the lower context id decides.
  set_page("chat-a", chat("<p>Remote Control turned off</p>"));
  const bool a_first = context_of("chat-a") < context_of("chat-b");
  state = run_async(claude_rc_state(td::test::installed_frame_bus(), std::nullopt));
  EXPECT_EQ(state.active, a_first ? RcActive::off : RcActive::on);
}

TEST_F(ClaudeChatPages, TheDemoSendClickPressesOnlyAUsableButton) {
  struct Case {
    const char* what;
    std::string button;
    const char* answer;
    const char* clicked;
  };
  const std::string record = " onclick=\"document.body.dataset.clicked='yes'\"";
  const Case cases[] = {
      {"usable", "<button type=\"submit\" data-permission-mode=\"default\"" + record + ">go</button>", "clicked",
       "yes"},
      {"disabled", "<button type=\"submit\" data-permission-mode=\"default\" disabled" + record + ">go</button>",
       "disabled", ""},
      {"aria-disabled", "<button type=\"submit\" data-permission-mode=\"default\" aria-disabled=\"true\"" + record +
                            ">go</button>",
       "disabled", ""},
      {"no permission-mode marker", "<button type=\"submit\"" + record + ">go</button>", "no-button", ""},
  };
  for (const auto& c : cases) {
    set_page("chat-a", chat("", "") + c.button);
    EXPECT_EQ(text_in(demo::demo_send_click_js(), "chat-a"), c.answer) << c.what;
    EXPECT_EQ(recorded("chat-a", "clicked"), c.clicked) << c.what;
  }
}

TEST_F(ClaudeChatPages, TheDemoEmptyCheckAndEnterKey) {
  set_page("chat-a", chat("", "  \n "));
  EXPECT_EQ(text_in(demo::demo_input_empty_js(), "chat-a"), "true");
  set_page("chat-a", chat("", "hello"));
  EXPECT_EQ(text_in(demo::demo_input_empty_js(), "chat-a"), "false");
  EXPECT_EQ(text_in(demo::demo_enter_key_js(), "chat-a"), "enter");
  EXPECT_EQ(recorded("chat-a", "keys"), "keydown:Enter:13;keyup;");

  set_page("chat-a", "<p>no chat here</p>");
  EXPECT_EQ(text_in(demo::demo_input_empty_js(), "chat-a"), "true");
  EXPECT_EQ(text_in(demo::demo_enter_key_js(), "chat-a"), "no-input");
}

}  // namespace
}  // namespace td::ai
