// The AI cursor and the DOM clicks in a real web view labelled "td" under Xvfb, driven over
// loopback through the program's application shell: the events a fixture button receives, the
// overlay and its label, and the selector click of an element below the view.

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/fixture_pages.h"
#include "control/dispatch_harness.h"
#include "control_ui/ui_routes.h"
#include "shell/app_shell.h"
#include "support/requirement.h"
#include "webview/eval/frame_eval.h"

namespace {

using nlohmann::json;

// Opens a fixture page from a loopback server in one real window, posts clicks to the control
// routes and then asks the page itself what happened. Server, window and harness are static and
// shared, so the page lives on between tests and SetUp empties its event log. Input arrives
// asynchronously, so results are polled while the main loop turns.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TD_SOURCE_DIR) + "/tests/fixtures/control_ui/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CursorPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // When the shell cannot start, window_ stays null, and SetUp reports the missing display for
    // each test.
    if (window_ || !td::test::start_shell()) return;
    const auto pages = td::test::open_fixture_pages({{"/", fixture("cursor.html")}},
                                                     {.label = "td", .inner_size = {900, 700}, .as_code_server = false});
    server_ = pages.server;
    window_ = pages.window;
    if (!window_) return;
    // The scripts need the page's elements, so the load has to finish before any test runs.
    td::test::wait_pages_loaded(is_ours, 1);
    td::control::ui::install_input_routes();
    harness_ = new td::test::DispatchHarness(td::shell::make_app_shell());
  }
  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    // Clearing the log lets each test count lines from zero.
    in_page("document.getElementById('log').textContent = ''; 'ok'");
  }
  static bool is_ours(const std::string& url) {
    return url == "http://127.0.0.1:" + std::to_string(server_->port()) + "/";
  }
  // The script is evaluated across the frames on the bus and the answer is picked by URL. After
  // five rounds without a match the placeholder comes back, which fails the caller's comparison
  // visibly.
  static std::string in_page(const std::string& script) {
    for (int round = 0; round < 5; ++round) {
      for (auto& answer : td::test::run_async(td::webview::frame_bus_eval_all(td::test::host_frame_bus(), script, {}, 5))) {
        if (is_ours(answer.url)) return answer.value;
      }
    }
    return "<no answer>";
  }
  static json post(const std::string& path, const json& body) {
    return td::test::run_blocking([&] { return harness_->post(path, body.dump()).json(); });
  }
  // Waits (turning the main loop) until the page's event log holds `lines` lines.
  static std::string log_after(std::size_t lines) {
    std::string log;
    // The last log read is returned even if the lines never arrive, so a failure shows which
    // events did.
    td::test::pump_until([&] {
      log = in_page("document.getElementById('log').textContent");
      return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) >= lines;
    });
    return log;
  }

  static inline td::test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<td::shell::Window>* window_ = nullptr;
  static inline td::test::DispatchHarness* harness_ = nullptr;
};

TEST_F(CursorPages, ClickAtAPointReachesTheButtonUnderTheCursor) {
  // Both kinds of quote in the label check that it reaches the page's script unharmed.
  const json clicked = post("/ai-cursor/click", {{"x", 260}, {"y", 170}, {"label", "it's \"here\""}, {"modifiers", "ctrl+shift"}});
  EXPECT_EQ(clicked["ok"], true) << clicked.dump();
  EXPECT_EQ(clicked["delay_ms"], 800);
  // Each line holds element, event, button and modifiers; ctrl+shift appears as "cs--", no
  // modifiers as "----".
  EXPECT_EQ(log_after(5), "target:pointerdown:0:cs--\ntarget:mousedown:0:cs--\ntarget:pointerup:0:cs--\n"
                          "target:mouseup:0:cs--\ntarget:click:0:cs--\n");
  EXPECT_EQ(in_page("document.getElementById('td-ai-cursor').style.left + ' ' + "
                    "document.getElementById('td-ai-cursor').style.display"),
            "260px block");
  EXPECT_EQ(in_page("document.getElementById('td-ai-cursor-label').textContent"), "it's \"here\"");

  EXPECT_EQ(post("/ai-cursor/hide", json::object())["ok"], true);
  // Hiding may take effect after the answer, so wait first; the check below then reports the final
  // value.
  td::test::pump_until([] { return in_page("document.getElementById('td-ai-cursor').style.display") == "none"; });
  EXPECT_EQ(in_page("document.getElementById('td-ai-cursor').style.display"), "none");
}

TEST_F(CursorPages, RightButtonOpensTheContextMenuInsteadOfClicking) {
  EXPECT_EQ(post("/ai-cursor/click", {{"x", 250}, {"y", 160}, {"button", "right"}})["ok"], true);
  // Button 2 ends in contextmenu where the left button gives click.
  EXPECT_EQ(log_after(5), "target:pointerdown:2:----\ntarget:mousedown:2:----\ntarget:pointerup:2:----\n"
                          "target:mouseup:2:----\ntarget:contextmenu:2:----\n");
}

TEST_F(CursorPages, SelectorClickReachesAnElementOutOfView) {
  EXPECT_EQ(post("/click", {{"selector", "#second"}})["ok"], true);
  // A selector click yields a bare click, without the pointer and mouse events of a cursor click.
  EXPECT_EQ(log_after(1), "second:click:0:----\n");
}

}  // namespace
