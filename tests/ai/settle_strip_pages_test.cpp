// The settle task's tab strip script in a real web view over the frame bus, on the three-group
// workbench of tests/fixtures/ai/tabs: every tab in order with whether its group is the home
// group, and the kept tab chosen from it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/pages/workbench_eval.h"
#include "ai/threads/settle_tasks.h"
#include "fixture_pages.h"
#include "support/requirement.h"
#include "webview/webview_test_support.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

class SettleStripPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto fixture = [](const std::string& name) { return test::ai_fixture("tabs/" + name); };
    const test::FixturePages pages = test::open_fixture_pages({{"/", fixture("workbench.html")},
                                                               {"/stable-abc/chat.html", fixture("chat.html")},
                                                               {"/stable-abc/blank.html", fixture("blank.html")}},
                                                              {.label = "td-settle-strip", .close_control_port = true});
    server_ = pages.server;
    window_ = pages.window;
    if (window_) {
      test::wait_pages_loaded(
          [](const std::string& url) {
            return url == fmt::format("http://127.0.0.1:{}/", server_->port()) || url.contains("/stable-abc/chat.html");
          },
          2);
    }
  }
  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
  }
  static std::optional<std::string> strip(std::int64_t home) {
    return run_async(ai_threads_workbench_eval(test::host_frame_bus(), {}, settle_strip_script(home)));
  }

  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(SettleStripPagesTest, ListsEveryTabWithItsGroupAndKeepsTheHomeGroupsNewTab) {
  const std::optional<std::string> second = strip(1);
  ASSERT_TRUE(second);
  const auto entry = [](const char* r, bool a) { return json{{"r", r}, {"a", a}}; };
  EXPECT_EQ(json::parse(*second), json::array({entry("plain", false), entry(R"(say "hi" C:\chat\")", false),
                                               entry("", false), entry("dup", false), entry("dup", true),
                                               entry("front", true), entry("hidden-tab", false)}));
  EXPECT_EQ(settle_choice({"plain", "front"}, second), "front");
  // A home group below 0 counts as the first group.
  EXPECT_EQ(settle_choice({"front", "plain"}, strip(-1)), "plain");
  EXPECT_EQ(settle_choice({"front", "plain"}, strip(2)), "front");
}

}  // namespace
}  // namespace td::ai
