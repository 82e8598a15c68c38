// The shared editor-reload limit and the cascade flag.

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/editor_coordination.h"
#include "shell/temp_dir.h"
#include "support/test_clock.h"
#include "support/fresh_reload_limit.h"

namespace td::base {
namespace {

TEST(EditorCoordination, OneReloadPerSpacingAcrossCallers) {
  test::TestClock clock;
  ReloadLimit limit(clock);
  EXPECT_TRUE(limit.permitted(45));  // none before: permitted, and stamped
  EXPECT_NE(limit.last(), 0u);
  // A spacing of 0 asks for no wait, so it passes straight after a stamp, while 45 and 120 are
  // refused.
  EXPECT_FALSE(limit.permitted(45));
  EXPECT_FALSE(limit.permitted(120));
  EXPECT_TRUE(limit.permitted(0));
  ReloadLimit other(clock);
  other.note();  // a reload by someone else counts too
  EXPECT_FALSE(other.permitted(40));
  // A stamp ahead of the clock (the clock went back) counts as no time passed.
  const std::uint64_t ahead = other.last();
  // The stamp now lies an hour ahead. Stamps are unsigned, so a plain subtraction would wrap to a
  // huge elapsed time and permit the reload.
  clock.set_wall(clock.wall_now() - std::chrono::hours(1));
  EXPECT_FALSE(other.permitted(45));
  // A refusal leaves the stamp alone; the permitted call below replaces it with the earlier
  // present time, so the limit recovers.
  EXPECT_EQ(other.last(), ahead);
  EXPECT_TRUE(other.permitted(0));
  EXPECT_LT(other.last(), ahead);
}

TEST(EditorCoordination, TheProcessHasOneLimitOnTheMachinesClock) {
  // This limit outlives a single test, so it is reset before, between and after the checks.
  td::test::fresh_reload_limit();
  EXPECT_EQ(last_vscode_reload(), 0u);
  EXPECT_TRUE(vscode_reload_permitted(45));
  EXPECT_NE(last_vscode_reload(), 0u);
  EXPECT_FALSE(vscode_reload_permitted(45));
  td::test::fresh_reload_limit();
  note_vscode_reload();
  EXPECT_FALSE(vscode_reload_permitted(40));
  td::test::fresh_reload_limit();
}

TEST(EditorCoordination, TheCascadeFlagLogsEveryChange) {
  testing_support::TempDir dir;
  const auto log = dir.path() / "log.txt";
  ::setenv("TD_LOG_PATH", log.c_str(), 1);
  // The log path has to be set before the first change, because the line is written during the
  // call.
  set_cascade_active(true);
  EXPECT_TRUE(cascade_active());
  set_cascade_active(false);
  EXPECT_FALSE(cascade_active());
  ::unsetenv("TD_LOG_PATH");
  const std::string text = testing_support::read_text(log);
  EXPECT_NE(text.find("[cascade] setup OWNS the editor (opportunistic healers stand down)"), std::string::npos);
  EXPECT_NE(text.find("[cascade] setup released the editor (opportunistic healers re-armed)"), std::string::npos);
}

TEST(EditorCoordination, TheNetworkingModeIsKeptLowerCasedAndEmptyClearsIt) {
  set_live_wsl_net_mode("Mirrored");
  EXPECT_EQ(live_wsl_net_mode(), "mirrored");
  // The escapes are a capital and a small A with diaeresis: lower-casing must reach past ASCII.
  set_live_wsl_net_mode("NAT-\u00C4");
  EXPECT_EQ(live_wsl_net_mode(), "nat-\u00E4");
  set_live_wsl_net_mode("");
  EXPECT_EQ(live_wsl_net_mode(), "");
  set_ipv6_blocks_mirrored(true);
  EXPECT_TRUE(ipv6_blocks_mirrored_flag());
  // Leaves the flag cleared for whatever runs next in this process.
  set_ipv6_blocks_mirrored(false);
  EXPECT_FALSE(ipv6_blocks_mirrored_flag());
}

}  // namespace
}  // namespace td::base
