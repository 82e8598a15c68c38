// The Claude chat page scripts in a real web view on the two-chat workbench fixture
// (tests/fixtures/ai/claudepanel): the Remote Control probe's reading of a page, the state read
// over the live frames, and the demo's send-button click, empty-box check and Enter key.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/claude_remote_control.h"
#include "ai/demo/demo_chat_actions.h"
#include "support/requirement.h"
#include "webview/frame_eval.h"
#include "webview/webview_test_support.h"
#include "fixture_pages.h"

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

class ClaudeChatPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (window_) return;
    const test::FixturePages pages = test::open_fixture_pages(
        {{"/", test::ai_fixture("claudepanel/workbench.html")},
         {"/stable-abc/chat-a.html", test::ai_fixture("claudepanel/chat-a.html")},
         {"/stable-abc/chat-b.html", test::ai_fixture("claudepanel/chat-b.html")}},
        {.close_control_port = true});
    server_ = pages.server;
    window_ = pages.window;
    if (window_) test::wait_pages_loaded(is_chat, 2);
  }

  void SetUp() override {
    if (!window_) {
      TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
      return;
    }
    set_page("chat-a", "");
    set_page("chat-b", "");
  }

  static bool is_chat(const std::string& url) {
    return url.starts_with(fmt::format("http://localhost:{}/stable-abc/", server_->port()));
  }

  static std::optional<webview::FrameEval> in_page(const std::string& script, const std::string& page) {
    for (int round = 0; round < 5; ++round) {
      for (auto& answer : run_async(webview::frame_bus_eval_all(script, {}, 5))) {
        if (is_chat(answer.url) && answer.url.ends_with("/" + page + ".html")) return answer;
      }
    }
    ADD_FAILURE() << page << " did not answer";
    return std::nullopt;
  }

  static std::string text_in(const std::string& script, const std::string& page) {
    const auto answer = in_page(script, page);
    return answer ? answer->value : std::string();
  }

  static std::int64_t context_of(const std::string& page) {
    const auto answer = in_page("1", page);
    return answer ? answer->ctx : -1;
  }

  static void set_page(const std::string& page, const std::string& html) {
    const std::string script = "(function(p,h){if(!location.pathname.endsWith('/'+p+'.html'))return '';"
                               "document.body.innerHTML=h;delete document.body.dataset.keys;"
                               "delete document.body.dataset.clicked;return 'set';})(" +
                               json(page).dump() + "," + json(html).dump() + ")";
    EXPECT_EQ(text_in(script, page), "set");
  }

  static std::string recorded(const std::string& page, const std::string& what) {
    return text_in("String(document.body.dataset." + what + " || '')", page);
  }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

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
  RcState state = run_async(claude_rc_state(std::nullopt));
  EXPECT_EQ(state.active, RcActive::on);
  EXPECT_EQ(state.url, kLinkB);

  // Held to one frame: only that frame's page counts.
  state = run_async(claude_rc_state(context_of("chat-a")));
  EXPECT_EQ(state.active, RcActive::unknown);
  EXPECT_EQ(state.url, std::nullopt);

  // Both chat pages: the lower context id decides.
  set_page("chat-a", chat("<p>Remote Control turned off</p>"));
  const bool a_first = context_of("chat-a") < context_of("chat-b");
  state = run_async(claude_rc_state(std::nullopt));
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
