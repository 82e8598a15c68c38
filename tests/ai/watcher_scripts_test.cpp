// The sweeper's page reads in a real web view, through the same evaluation roads the tasks take:
// the reconnect-dialog probe, the stale Codex toast clean-up and the sweep's tab-strip probe, on a
// workbench fixture (tests/fixtures/ai/watcher) that holds each state they tell apart.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/jobs/tab_shapes.h"
#include "ai/mirror/reconnect_watcher.h"
#include "ai/mirror/sweeper.h"
#include "ai/pages/workbench_eval.h"
#include "fixture_pages.h"
#include "support/requirement.h"
#include "webview/eval/vscode_contexts.h"
#include "webview/webview_test_support.h"
#include "support/installed_frame_bus.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

class WatcherScriptsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (window_ && *window_) {  // opened by an earlier repetition; other suites may have moved code-server's port since
      base::PortConfig ports = base::get_runtime_ports();
      ports.code_server = server_->port();
      base::set_runtime_ports(ports);
      return;
    }
    const test::FixturePages pages =
        test::open_fixture_pages({{"/", test::ai_fixture("watcher/workbench.html")}}, {.close_control_port = true});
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

  // Puts the state's markup on the page and notes each press of a clear control in #log.
  static void show(const std::string& state) {
    const std::string script =
        "(function (name) {"
        "  var t = document.getElementById('state-' + name);"
        "  document.getElementById('root').innerHTML = t ? t.innerHTML : '';"
        "  var log = document.getElementById('log'); log.textContent = '';"
        "  document.querySelectorAll('[data-clear]').forEach(function (el) {"
        "    el.addEventListener('click', function () { log.textContent += el.getAttribute('data-clear') + '\\n'; });"
        "  });"
        "  return 'shown';"
        "})(" + json(state).dump() + ")";
    std::optional<std::string> answer;
    for (int round = 0; round < 5 && answer != "shown"; ++round) {
      answer = run_async(ai_threads_workbench_eval(test::host_frame_bus(), {}, script));
    }
    ASSERT_EQ(answer, "shown");
  }

  static std::vector<std::string> pressed() {
    const auto answer = run_async(ai_threads_workbench_eval(
        test::host_frame_bus(), {}, "JSON.stringify(document.getElementById('log').textContent.split('\\n').filter(function (l) { return l; }))"));
    const json list = json::parse(answer.value_or("null"), nullptr, false);
    return list.is_array() ? list.get<std::vector<std::string>>() : std::vector<std::string>{"<no answer>"};
  }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(WatcherScriptsTest, TheDialogProbeAnswersOnlyForADialogAboutReconnecting) {
  struct Case {
    const char* state;
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases{
      {"quiet", std::nullopt},
      {"reconnect", "reconnect-dialog"},
      {"reconnect-capital", "reconnect-dialog"},
      {"other-dialog", std::nullopt},
      {"reconnect-toast", std::nullopt},  // the same words outside a dialog
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    show(c.state);
    const auto answer = run_async(webview::find_in_vscode_contexts_pub(td::test::installed_frame_bus(), {}, reconnect_dialog_script()));
    EXPECT_EQ(answer, c.answer);
  }
}

TEST_F(WatcherScriptsTest, TheToastCleanUpPressesEachCodexClearControlOnce) {
  struct Case {
    const char* state;
    std::string answer;
    std::vector<std::string> pressed;
  };
  const std::vector<Case> cases{
      // A toast's own list row reaches the same control as the toast: pressed and counted once.
      {"codex-toasts", "3", {"toast-1", "toast-2", "centre-1"}},
      {"other-toasts", "", {}},
      {"quiet", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    show(c.state);
    const auto answer = run_async(ai_threads_workbench_eval(test::host_frame_bus(), {}, stale_codex_toasts_script()));
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(pressed(), c.pressed);
  }
}

TEST_F(WatcherScriptsTest, TheSweepProbeReadsTheTabStripOnlyWhenTheWorkbenchIsRendered) {
  show("tabs");
  const std::string signature = run_async(ai_threads_sweep_probe(base::system_clock(), test::host_frame_bus()));
  EXPECT_EQ(ai_threads_shape_from_sig(signature), "g0t0=Fix the build|g0t1=notes.md");
  const json parsed = json::parse(signature, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << signature;
  EXPECT_EQ(parsed["groups"][0]["threads"][0]["type"], "claude");

  show("reconnect");  // no editor group on the page: the workbench is not rendered
  EXPECT_EQ(run_async(ai_threads_sweep_probe(base::system_clock(), test::host_frame_bus())), "");
}

}  // namespace
}  // namespace td::ai
