// Renaming by tab id in a real web view: the name goes onto the tab's label in a small workbench
// page and is read back; a tab whose label the page puts back is reported, the name kept saved.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/labels/label_routes.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_stores.h"
#include "base/clock.h"
#include "base/dirs.h"
#include "control/dispatch_harness.h"
#include "fixture_pages.h"
#include "support/requirement.h"
#include "webview/eval/frame_eval.h"
#include "webview/webview_test_support.h"
#include "support/fresh_stores.h"
#include "support/slot_census.h"
#include "support/installed_frame_bus.h"
#include "ai/installed_session_scripts.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

// Two tabs in one group; the second one's label is put back at once, as an editor that keeps
// its own labels would.
constexpr const char* kWorkbench = R"(<!doctype html><html><body>
<div class="editor-group-container"><div class="tabs-container">
  <div class="tab"><div class="tab-label"><span class="label-name">Claude Code</span></div></div>
  <div class="tab" id="stuck"><div class="tab-label"><span class="label-name">Stuck</span></div></div>
  <div class="tab" id="short"><div class="tab-label"><span class="label-name">Fix</span></div></div>
</div></div>
<script>
  function keep(id, text) {
    var label = document.querySelector(id + ' .label-name');
    new MutationObserver(function () { if (label.textContent !== text) label.textContent = text; })
        .observe(label, {childList: true, characterData: true, subtree: true});
  }
  keep('#stuck', 'Stuck');
  keep('#short', 'Fix');
</script></body></html>)";

class TabLabelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const test::FixturePages pages = test::open_fixture_pages({{"/", kWorkbench}}, {.inner_size = {800, 400}});
    server_ = pages.server;
    window_ = pages.window;
    if (window_) test::pump_until([] { return !workbench("document.readyState").empty(); });
  }

  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    install_label_routes(routes_);
    std::filesystem::remove(base::dirs_path("ai-threads-names.json"));
    ai_threads_cache_put(td::ai::process_thread_cache(), {{"ok", true},
                          {"groups",
                           {{{"threads",
                              {{{"tid", "g0t0"}, {"type", "claude"}, {"sid", "S1"}},
                               {{"tid", "g0t1"}, {"type", "claude"}, {"sid", "S2"}},
                               {{"tid", "g0t2"}, {"type", "claude"}, {"sid", "S3"}},
                               {{"tid", "g0t5"}, {"type", "claude"}, {"sid", "S5"}}}}}}}}, base::system_clock());
  }
  void TearDown() override {
    td::test::fresh_thread_cache();
  }

  // The script's answer in the workbench page ("" when it did not answer).
  static std::string workbench(const std::string& script) {
    const std::string page = fmt::format("http://127.0.0.1:{}/", server_->port());
    for (const auto& answer : run_async(webview::frame_bus_eval_all(td::test::installed_frame_bus(), script, {}, 5))) {
      if (answer.url == page) return answer.value;
    }
    return "";
  }
  json rename(const json& body) {
    return test::run_blocking([&] { return harness_.post("/ai-threads/rename", body.dump()).json(); });
  }

  test::DispatchHarness harness_;
  // The real clock: the page gets its moment before the label is read back.
  WikiAccess wiki_{{}};
  LabelRoutes routes_{{.clock = base::system_clock(),
                        .wiki = wiki_,
                        .frames = test::host_frame_bus(),
                        .extension = process_extension_client(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .scripts = td::ai::testing::installed_session_scripts()},
                       {.readback = std::chrono::milliseconds(50)}};
  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(TabLabelTest, TheNameGoesOntoTheTabAsTextAndIsReadBack) {
  const std::string name = "Fix \"login\" </script>'); alert(1); ('";
  const json answer = rename({{"tid", "g0t0"}, {"name", name}});
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["tab_label"], name);
  EXPECT_EQ(answer["basis"], "claude session id");
  EXPECT_EQ(workbench("document.querySelectorAll('.tab')[0].getAttribute('data-velk-name')"), name);
  EXPECT_EQ(workbench("document.querySelectorAll('.tab .label-name')[0].textContent"), name);
  EXPECT_EQ(ai_threads_names()["claude:S1"], name);
}

TEST_F(TabLabelTest, ATabThatKeepsItsOldLabelIsReportedWithTheNameSaved) {
  const json answer = rename({{"tid", "g0t1"}, {"name", "New name"}});
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["saved"], true);
  EXPECT_EQ(answer["tab_label"], "Stuck");
  EXPECT_EQ(answer["error"], "the name was saved for Tessaren's panel, but the tab still reads \"Stuck\"");
  EXPECT_TRUE(answer["_hints"]["note"].get<std::string>().starts_with("The tab shows the name through velk-vscode"));
  EXPECT_EQ(ai_threads_names()["claude:S2"], "New name");
  // Clearing the name clears the tab's mark and has no label to check.
  const json cleared = rename({{"tid", "g0t1"}, {"name", ""}});
  EXPECT_EQ(cleared["ok"], true) << cleared;
  EXPECT_EQ(workbench("document.querySelectorAll('.tab')[1].getAttribute('data-velk-name')"), "");
  EXPECT_FALSE(ai_threads_names().contains("claude:S2"));
}

// A label that does not show the name is a failure even when it reads as nothing at all (no tab
// there to read) or as the name's bare start without the editor's ellipsis.
TEST_F(TabLabelTest, AnUnreadOrBareStartLabelIsNoConfirmation) {
  const std::pair<std::string, std::string> cases[] = {{"g0t5", ""}, {"g0t2", "Fix"}};
  for (const auto& [tid, shown] : cases) {
    const json answer = rename({{"tid", tid}, {"name", "Fix login"}});
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_EQ(answer["saved"], true);
    EXPECT_EQ(answer["tab_label"], shown);
    EXPECT_EQ(answer["error"], "the name was saved for Tessaren's panel, but the tab still reads \"" + shown + "\"");
  }
  EXPECT_EQ(ai_threads_names()["claude:S5"], "Fix login");
}

TEST(TabLabelShows, TheNameOrItsStartCutWithAnEllipsis) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"Fix login", "Fix login", true},     {"Fix lo\u2026", "Fix login", true}, {"Fix lo \u2026", "Fix login", true},
      {"Fix la\u2026", "Fix login", false}, {"Other", "Fix login", false},      {"Fix login page", "Fix login", false},
      {"Fix logout\u2026", "Fix login", false}, {"Fix\u2026\u2026", "Fix login", true}, {"\u2026", "Fix login", true},
      {"", "Fix login", false},             {"Fix", "Fix login", false},         {"Fix ", "Fix login", false},
      {"", "", true},
  };
  for (const auto& [label, name, shows] : cases) EXPECT_EQ(tab_label_shows(label, name), shows) << label;
  EXPECT_EQ(tid_position("g1t12"), (std::pair{1, 12}));
  for (const char* bad : {"g1", "t1", "g1t", "gxt1", "g1t1x", ""}) EXPECT_FALSE(tid_position(bad)) << bad;
}

}  // namespace
}  // namespace td::ai
