// The editor state and the side bars in a real web view over the frame bus, on a workbench
// fixture (tests/fixtures/ai/editor_state): one Claude chat view, two groups of which one is
// empty, and bars that the stand-in for the editor's toggle commands flips in the page.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/editor/editor_state.h"
#include "base/slot.h"
#include "fixture_pages.h"
#include "support/requirement.h"
#include "support/test_clock.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

class EditorStatePagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const test::FixturePages pages = test::open_fixture_pages(
        {{"/", test::ai_fixture("editor_state/workbench.html")},
         {"/stable-abc/chat.html", test::ai_fixture("editor_state/chat.html")}});
    server_ = pages.server;
    window_ = pages.window;
    if (window_) {
      test::wait_pages_loaded(
          [](const std::string& url) { return url.find(fmt::format(":{}/", server_->port())) != std::string::npos; },
          2);
    }
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
  }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;

  std::shared_ptr<std::vector<std::string>> commands_ = std::make_shared<std::vector<std::string>>();
  // Everything but the frame sweep is a stand-in; the toggles run the page's own.
  static EditorStateSources sources_with(std::shared_ptr<std::vector<std::string>> commands) {
    EditorStateSources s = program_editor_state_sources(td::test::installed_frame_bus(), process_extension_client(), SessionScriptRunner{}, workspace::EditorRoute{});
    {
        s.http_status = [](const std::string&, std::chrono::milliseconds) -> std::optional<long> { return 200; };
        s.editor_run = [](const std::string&, std::uint64_t) -> workspace::ExecResult { return "{\"ok\":true}"; };
        s.velk_run = [](const std::string&) -> workspace::ExecResult { return std::unexpected(std::string("none")); };
        s.conversations = []() -> boost::asio::awaitable<json> { co_return json{{"ok", true}}; };
        s.vscode_command = [commands](const std::string& command) {
          commands->push_back(command);
          const std::string selector =
              command == "workbench.action.toggleSidebarVisibility" ? ".part.sidebar" : ".part.auxiliarybar";
          // The bar's width flips as the editor's layout would; only the workbench has the bar.
          const std::string script = "(function(){var bar=document.querySelector('" + selector +
                                     "');if(!bar)return '';bar.style.width=bar.getBoundingClientRect().width>8?"
                                     "'0px':'200px';return 'toggled';})()";
          boost::asio::co_spawn(test::test_pool(), webview::frame_bus_eval_all(td::test::shared_installed_frame_bus(), script, {}, 5), boost::asio::use_future)
              .get();
        };
    }
    return s;
  }
  td::test::TestClock clock_;  // no settle: the toggles ran before their answers came back
  EditorState state_{{.sources = sources_with(commands_), .clock = clock_}};
};

TEST_F(EditorStatePagesTest, StateReadsTheLayoutAndTheOneComposeBox) {
  const json state = run_async(state_.state(true));
  EXPECT_EQ(state["layout"]["groups"], 2) << state.dump();
  EXPECT_EQ(state["layout"]["empty_groups"], 1);
  EXPECT_EQ(state["normalize_needed"], true);
  EXPECT_EQ(state["layout"]["bars"],
            json({{"activity", true}, {"primary", true}, {"secondary", false}, {"panel", false}}));
  EXPECT_EQ(state["census"]["visible_inputs_all_contexts"], 1);
  EXPECT_EQ(state["census"]["submit_buttons_all_contexts"], 1);
  EXPECT_EQ(state["census"]["safe_to_type"], true);
  ASSERT_EQ(state["census"]["per_context"].size(), 1u);
  EXPECT_EQ(state["census"]["per_context"][0]["origin"], fmt::format("http://localhost:{}", server_->port()));
  EXPECT_EQ(state["lifecycle"]["phase"], "ready");
  EXPECT_EQ(state["extension"], json({{"skipped", true}}));
}

TEST_F(EditorStatePagesTest, BarsAreSetByReadingTogglingAndReadingAgain) {
  // Close the primary bar and open the secondary one: both differ, so both toggle.
  json answer = run_async(state_.set_bars(BarWish::closed, BarWish::open));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["actions"], json({"primary -> closed", "secondary -> open"}));
  EXPECT_EQ(answer["before"]["primary"], true);
  EXPECT_EQ(answer["after"]["primary"], false);
  EXPECT_EQ(answer["after"]["secondary"], true);
  EXPECT_EQ(answer["after"]["activity"], true);  // reported, never changed

  // Asked again: nothing differs, nothing toggles.
  answer = run_async(state_.set_bars(BarWish::closed, BarWish::open));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["actions"], json::array());
  EXPECT_EQ(run_async(state_.read_bars()), answer["after"]);

  // Back as they were.
  answer = run_async(state_.set_bars(BarWish::open, BarWish::closed));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(*commands_, (std::vector<std::string>{"workbench.action.toggleSidebarVisibility",
                                                  "workbench.action.toggleAuxiliaryBar",
                                                  "workbench.action.toggleSidebarVisibility",
                                                  "workbench.action.toggleAuxiliaryBar"}));
}

}  // namespace
}  // namespace td::ai
