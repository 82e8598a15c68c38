#pragma once

// The two-chat workbench fixture (tests/fixtures/ai/claudepanel) in a real web view, whose chat
// frames' bodies each test fills: the Claude page-script suites ask one named frame and set its page.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture_pages.h"
#include "support/requirement.h"
#include "webview/eval/frame_eval.h"
#include "webview/webview_test_support.h"
#include "support/installed_frame_bus.h"

namespace td::test {

class ClaudePanelFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (window_ && *window_) return;  // still open from an earlier suite of this fixture or an earlier repetition
    const FixturePages pages = open_fixture_pages({{"/", ai_fixture("claudepanel/workbench.html")},
                                                   {"/stable-abc/chat-a.html", ai_fixture("claudepanel/chat-a.html")},
                                                   {"/stable-abc/chat-b.html", ai_fixture("claudepanel/chat-b.html")}},
                                                  {.close_control_port = true});
    server_ = pages.server;
    window_ = pages.window;
    if (window_) wait_pages_loaded(is_chat, 2);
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

  // One chat frame's answer with its context id (a frame may miss a round: asked again).
  static std::optional<webview::FrameEval> in_page(const std::string& script, const std::string& page) {
    for (int round = 0; round < 5; ++round) {
      for (auto& answer : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5))) {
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

  static nlohmann::json json_in(const std::string& script, const std::string& page) {
    return nlohmann::json::parse(text_in(script, page), nullptr, false);
  }

  static std::int64_t context_of(const std::string& page) {
    const auto answer = in_page("1", page);
    return answer ? answer->ctx : -1;
  }

  // Every frame runs the script; only the named one takes the page.
  static void set_page(const std::string& page, const std::string& html) {
    const std::string script = "(function(p,h){if(!location.pathname.endsWith('/'+p+'.html'))return '';"
                               "document.body.innerHTML=h;delete document.body.dataset.keys;"
                               "delete document.body.dataset.clicked;return 'set';})(" +
                               nlohmann::json(page).dump() + "," + nlohmann::json(html).dump() + ")";
    EXPECT_EQ(text_in(script, page), "set");
  }

  // What the page recorded in its body's data attribute `what` ("" when nothing).
  static std::string recorded(const std::string& page, const std::string& what) {
    return text_in("String(document.body.dataset." + what + " || '')", page);
  }

  static inline PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

}  // namespace td::test
