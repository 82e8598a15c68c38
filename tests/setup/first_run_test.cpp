/*
 * Checks when the first-run intro shows, what dismissing it leaves behind and which window
 * foreground_target picks. The inputs are files in the fixture's config directory, one environment
 * variable and the recorded windows. Each table row sets its inputs afresh, and the answers are
 * read from return values, the marker file and the log.
 */
#include <gtest/gtest.h>

#include "setup/launch/first_run.h"
#include "setup/setup.h"
#include "setup_fixture.h"

namespace td::setup {
namespace {

using testing::SetupTest;

class FirstRun : public SetupTest {};

TEST_F(FirstRun, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> forced;
    bool rebuild_flag;
    bool complete;
    bool intro_marker;
    bool first_run;
  };
  for (const Case& c : {
           Case{"fresh", std::nullopt, false, false, false, true},
           Case{"forced while complete", "1", false, true, true, true},
           Case{"forced with a word", "true", false, true, false, false},
           Case{"forced with 11", "11", false, true, false, false},
           Case{"rebuild pending while complete", std::nullopt, true, true, true, true},
           Case{"complete, no marker", std::nullopt, false, true, false, false},
           Case{"in progress, marker", std::nullopt, false, false, true, false},
       }) {
    // Rows write files but never delete them, so a false column holds only through this removal:
    // the marker of the fifth row could otherwise reach the sixth, which expects none.
    for (const char* name : {"wsl-rebuild-pending.flag", "first-run-intro-done", "setup-steps-workspace.json",
                             "setup-ever-completed.json"}) {
      std::filesystem::remove(config() / name);
    }
    td::test::ScopedEnv forced("TD_FORCE_FIRST_RUN", c.forced);
    if (c.rebuild_flag) write("wsl-rebuild-pending.flag", "");
    if (c.intro_marker) write("first-run-intro-done", "1");
    // Even an incomplete row has one step stored as done, so the "fresh" row shows that a partly
    // finished store still counts as a first run while the marker is absent.
    write_json("setup-steps-workspace.json", c.complete ? all_done() : store({{"ensure-workspace", "done"}}));
    EXPECT_EQ(is_first_run(base::system_clock()), c.first_run) << c.name;
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("[first-run] TD_FORCE_FIRST_RUN=1, showing the intro on demand"), std::string::npos);
  EXPECT_NE(log.find("[first-run] post-virgin-reset restart, showing the intro regardless of the derived state"),
            std::string::npos);
}

TEST_F(FirstRun, SkipWritesTheMarkerEachTime) {
  EXPECT_FALSE(intro_done());
  first_run_skip();
  first_run_skip();
  EXPECT_EQ(read("first-run-intro-done"), "1");
  size_t count = 0;
  const std::string log = log_text();
  // Stepping one past each match keeps find from returning the same one forever.
  for (size_t at = 0; (at = log.find("[first-run] intro dismissed by the user", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 2u);
  EXPECT_FALSE(first_run_intro_active());
}

TEST_F(FirstRun, ForegroundTargetIsTheMainWindow) {
  EXPECT_EQ(foreground_target(app_), std::nullopt);
  recorder_->add_window("main");
  EXPECT_EQ(foreground_target(app_), "main");
  // With both windows open td wins, although main was added first.
  recorder_->add_window("td");
  EXPECT_EQ(foreground_target(app_), "td");
}

}  // namespace
}  // namespace td::setup
