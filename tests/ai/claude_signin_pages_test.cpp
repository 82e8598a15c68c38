// The Claude sign-in page scripts in a real web view over the frame bus, on a workbench fixture
// with one chat frame per sign-in screen (tests/fixtures/ai/signin): the screen's state word and
// its facts, the consent address, the sign-in button's glow and delayed press, and the failure
// signals with the page-length edge.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_signin.h"
#include "fixture_pages.h"
#include "support/requirement.h"
#include "support/test_clock.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "support/installed_frame_bus.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

const std::vector<std::string> kPages = {"expired",   "browser", "browser-text", "signed-out", "console-only",
                                         "answering", "idle",    "text100",      "text101"};

class ClaudeSigninPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::map<std::string, std::string> served = {{"/", test::ai_fixture("signin/workbench.html")}};
    for (const auto& page : kPages) served["/signin/" + page + ".html"] = test::ai_fixture("signin/" + page + ".html");
    const test::FixturePages pages = test::open_fixture_pages(std::move(served), {.close_control_port = true});
    server_ = pages.server;
    window_ = pages.window;
    if (window_) test::wait_pages_loaded(is_ours, kPages.size() + 1);
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
  }

  static bool is_ours(const std::string& url) {
    return url == fmt::format("http://127.0.0.1:{}/", server_->port()) ||
           url.starts_with(fmt::format("http://localhost:{}/signin/", server_->port()));
  }

  // One page's text answer (a frame may miss a round on a loaded machine: asked again).
  // Asked again while that page's frame does not answer: on a loaded machine the bus can find no
  // live agent in it for a while.
  static std::optional<std::string> answer_of(const std::string& script, const std::string& page) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& answer : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5))) {
        if (is_ours(answer.url) && answer.url.ends_with("/signin/" + page + ".html")) return answer.value;
      }
    }
    return std::nullopt;
  }
  static json json_of(const std::string& script, const std::string& page) {
    const auto text = answer_of(script, page);
    return text ? json::parse(*text, nullptr, false) : json();
  }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(ClaudeSigninPagesTest, ScreensAreJudgedInPriorityOrder) {
  struct Case {
    std::string page, state;
    std::string oauth_url;
  };
  const std::vector<Case> cases = {
      // The expired-token text wins over the chat box and the Stop control.
      {"expired", "auth-error-401", ""},
      // A field's address wins over the text's; the later field wins.
      {"browser", "continue-in-browser", "https://CLAUDE.ai/OAuth/Authorize?second=2"},
      // Without the code prompt the browser hand-off falls through; the text's first address ends at a quote.
      {"browser-text", "subscription-button", "http://x.test/oauth/authorize?c=1&d=2"},
      {"answering", "chat", ""},
      {"idle", "chat-compose", ""},
      {"text100", "unknown", ""},
  };
  const std::string script = claude_auth_page_js();
  for (const auto& c : cases) {
    const json facts = json_of(script, c.page);
    EXPECT_EQ(facts.value("state", ""), c.state) << c.page;
    EXPECT_EQ(facts.value("oauth_url", "?"), c.oauth_url) << c.page;
  }
  EXPECT_EQ(json_of(script, "answering"),
            json::parse(R"({"state":"chat","continue_in_browser":false,"subscription_button":false,
                "auth_error_401":false,"chat_input":true,"answering":true,"turns":2,"msgs":3,"oauth_url":""})"));
  EXPECT_EQ(json_of(script, "idle")["turns"], 0);

  // The probe picks every panel screen, also a "continue in browser" without the code prompt.
  const std::string probe = claude_auth_probe_js();
  for (const std::string page : {"expired", "browser", "browser-text", "signed-out", "idle"}) {
    EXPECT_EQ(answer_of(probe, page), "panel") << page;
  }
  EXPECT_EQ(answer_of(probe, "text100"), "");
}

TEST_F(ClaudeSigninPagesTest, SignInButtonGlowsOnceAndIsPressedAfterTheAnswer) {
  // Without click mode: the subscription button before the console one, a label with blanks around it.
  EXPECT_EQ(answer_of(claude_auth_button_js(false), "signed-out"), "HILITE_ONLY:Claude.ai Subscription");
  EXPECT_EQ(answer_of(claude_auth_button_js(false), "signed-out"), "HILITE_ONLY:Claude.ai Subscription");
  const std::string glow = "(function(){return JSON.stringify({styles:document.querySelectorAll('#td-sub-hl-style')"
                           ".length,sub:document.getElementById('sub').className,console:document.getElementById("
                           "'console').className,clicked:document.body.dataset.clicked||''});})()";
  EXPECT_EQ(json_of(glow, "signed-out"),
            json::parse(R"({"styles":1,"sub":"td-sub-hl","console":"","clicked":""})"));
  // Nothing matched: every button's text, trimmed, cut to 40 characters, empty ones left out.
  EXPECT_EQ(answer_of(claude_auth_button_js(false), "idle"), "NOT_FOUND:buttons=[]");
  EXPECT_EQ(answer_of(claude_auth_button_js(false), "answering"), "NOT_FOUND:buttons=[x]");

  // Click mode: every frame is only asked, and the press goes to the first frame with a button;
  // the other frame showing one is left alone.
  const auto outcome = run_async(claude_find_auth_button(td::test::installed_frame_bus(), true));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().answer().dump();
  const json& found = *outcome;
  EXPECT_EQ(found["ok"], true);
  EXPECT_EQ(found["clicked"], true);
  const std::string detail = found["detail"].get<std::string>();
  EXPECT_TRUE(detail.starts_with("HILITE_CLICK:")) << found.dump();
  const auto pressed = [&] {
    return int(json_of(glow, "signed-out")["clicked"] == "sub") +
           int(answer_of("document.body.dataset.clicked||''", "console-only") == "console");
  };
  EXPECT_TRUE(test::pump_until([&] { return pressed() == 1; }));
  // Long enough for a second scheduled press to have fired.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  test::pump_until([&] { return std::chrono::steady_clock::now() >= settled; });
  EXPECT_EQ(pressed(), 1);
  if (detail == "HILITE_CLICK:Anthropic Console") {
    EXPECT_EQ(answer_of("document.body.dataset.clicked||''", "console-only"), "console");
  } else {
    EXPECT_EQ(json_of(glow, "signed-out")["clicked"], "sub");
  }
}

TEST_F(ClaudeSigninPagesTest, FailureSignalsAndTheHundredCharacterEdge) {
  const std::string script = claude_auth_signals_js();
  json signed_out = json_of(script, "signed-out");
  signed_out.erase("bodyLen");
  EXPECT_EQ(signed_out, json::parse(R"({"authButtonFound":true,"consoleButtonFound":true,"hasLoginPrompt":true,
      "hasContinueInBrowser":false,"errorSignals":[],"needsAuth":true})"));
  EXPECT_EQ(json_of(script, "expired")["errorSignals"], json::parse(R"(["failed to authenticate"])"));
  EXPECT_EQ(json_of(script, "browser")["needsAuth"], true);

  const json short_page = json_of(script, "text100");
  const json long_page = json_of(script, "text101");
  EXPECT_EQ(short_page["bodyLen"], 100);
  EXPECT_EQ(long_page["bodyLen"], 101);
  EXPECT_EQ(long_page["needsAuth"], false);
  const auto as_reply = [](const json& facts) { return json{{"value", facts.dump()}}.dump(); };
  EXPECT_EQ(claude_auth_failure_record(1, as_reply(short_page)), std::nullopt);
  EXPECT_TRUE(claude_auth_failure_record(2, as_reply(long_page)).has_value());

  // Nothing answers on the control port: every context is skipped, none is listed.
  td::test::TestClock clock;
  const json scan = run_async(claude_detect_auth_failure(clock));
  EXPECT_EQ(scan, json::parse(R"({"ok":true,"scan_truncated":false,"auth_failure_detected":false,
      "auth_button_visible":false,"contexts_checked":15,"contexts_with_content":0,"details":[]})"));

  // The 15 s limit is kept on the clock handed in: with 2 s passing at every look at it, the
  // eighth context is past the limit and the scan answers with what it has.
  td::test::TestClock slow(td::test::TestClock::Mode::manual);
  struct StepClock final : base::Clock {
    explicit StepClock(td::test::TestClock& inner) : inner(inner) {}
    base::TimePoint now() const override {
      const base::TimePoint at = inner.now();
      inner.advance(std::chrono::seconds(2));
      return at;
    }
    base::WallTime wall_now() const override { return inner.wall_now(); }
    boost::asio::awaitable<void> sleep_for(base::Duration duration) override { return inner.sleep_for(duration); }
    bool block_for(base::Duration duration, std::stop_token stop) override { return inner.block_for(duration, stop); }
    td::test::TestClock& inner;
  } stepping(slow);
  const json cut = run_async(claude_detect_auth_failure(stepping));
  EXPECT_EQ(cut["scan_truncated"], true);
  EXPECT_EQ(cut["contexts_with_content"], 0);
}

}  // namespace
}  // namespace td::ai
