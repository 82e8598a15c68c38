// The command palette's page probes in a real web view, on a workbench whose quick-input widget
// the fixture (tests/fixtures/ai/palette) holds in each state the probes must tell apart.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/pages/scripts.h"
#include "ai/pages/workbench_eval.h"
#include "support/requirement.h"
#include "webview/webview_test_support.h"
#include "fixture_pages.h"

namespace td::ai {

namespace {

using test::run_async;

class PaletteProbeScriptsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (window_ && *window_) {  // opened by an earlier repetition; other suites may have moved code-server's port since
      base::PortConfig ports = base::get_runtime_ports();
      ports.code_server = server_->port();
      base::set_runtime_ports(ports);
      return;
    }
    const test::FixturePages pages =
        test::open_fixture_pages({{"/", test::ai_fixture("palette/workbench.html")}}, {.close_control_port = true});
    server_ = pages.server;
    window_ = pages.window;
    if (window_) {
      const std::string root = pages.root_url();
      test::wait_pages_loaded([root](const std::string& url) { return url == root; }, 1);
    }
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
  }

  // The probe's answer with the widget in that state (a loaded machine may miss a round).
  static std::string probe(const std::string& state, std::string_view script) {
    const std::string show =
        "(function (name) { var t = document.getElementById('state-' + name);"
        " document.getElementById('root').innerHTML = t ? t.innerHTML : ''; })";
    const std::string expression =
        "(" + show + "(" + nlohmann::json(state).dump() + "),\n" + std::string(script) + "\n)";
    std::optional<std::string> answer;
    for (int round = 0; round < 5 && !answer; ++round) {
      answer = run_async(ai_threads_workbench_eval(test::host_frame_bus(), {}, expression));
    }
    return answer.value_or("<no answer>");
  }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(PaletteProbeScriptsTest, EachStateReadsAsTheDriverExpects) {
  struct Case {
    const char* state;
    const char* shown;
    std::string top_row;
    const char* list;
  };
  const std::vector<Case> cases = {
      {"none", "no", "", "gone"},
      {"hidden", "no", "Session A", "gone"},             // display:none on the widget itself
      {"detached", "no", "Session A", "ready"},          // shown by its own style, but inside a hidden parent
      {"typed", "yes", "View: Keep Editor, Ctrl+K Enter", "wait"},  // the label before the text
      {"list", "yes", "Session A", "ready"},             // no label: the text of the first row
      {"long", "yes", std::string(139, 'x') + "y", "ready"},  // cut at 140
      {"blank", "yes", "", "ready"},                     // an empty label and no text
      {"no-input", "yes", "Session A", "wait"},          // rows but no input box
      {"empty", "yes", "", "wait"},                      // an input but no rows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(probe(c.state, palette_shown_script_source()), c.shown);
    EXPECT_EQ(probe(c.state, palette_top_row_script_source()), c.top_row);
    EXPECT_EQ(probe(c.state, palette_list_ready_script_source()), c.list);
  }
}

}  // namespace
}  // namespace td::ai
