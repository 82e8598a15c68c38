// The quiet-step watchdog beside the cascade's steps: "still working" lines while a step runs,
// and for a silent ensure-workspace one word to the user: the drive is full, or set-up keeps
// waiting.

#include <gtest/gtest.h>

#include "cascade_fixture.h"
#include "workspace/stats/host_disk.h"

namespace td::setup {
namespace {

using namespace std::chrono_literals;
using testing::CascadeTest;
using testing::Try;

constexpr std::string_view kNotice =
    "  ⚠ The workspace step has been quiet for a while. No restart is needed on Linux; setup keeps waiting, and Retry "
    "starts the step again.";

class Watchdog : public CascadeTest {
 protected:
  Watchdog() {
    pauses_.watchdog_tick = 40ms;
    parts_.disk.free_total = [this] {
      return std::optional<workspace::DiskSpace>({"/var/lib/machines", free_bytes, 100ULL << 30});
    };
  }
  size_t count(const std::vector<std::string>& lines, std::string_view wanted) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), wanted));
  }
  std::uint64_t free_bytes = 5ULL << 30;
};

TEST_F(Watchdog, AQuietStepGetsStillWorkingLinesAndAQuickStepNone) {
  // A tick long enough for the instant steps to end before it, even on a busy machine.
  pauses_.watchdog_tick = 300ms;
  store_all(up_to_os_baseline(), "done");
  script("os-baseline", [](int) { return Try{{"Checking the OS baseline"}, true, 1300ms}; });
  run();
  const auto lines = progress_messages("os-baseline");
  const auto still_working = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("    … still working on “OS baseline packages”, ") &&
           line.ends_with("s elapsed (TD is alive, just busy)…");
  });
  EXPECT_GE(still_working, 3);
  EXPECT_EQ(count(lines, kNotice), 0u);
  EXPECT_TRUE(banners().empty());
  // The instant steps after it ended before their first tick.
  EXPECT_EQ(progress_messages("open-welcome"), (std::vector<std::string>{"Running open-welcome", "  ✓ open-welcome done"}));
}

TEST_F(Watchdog, ASilentWorkspaceStepWithRoomGetsOneWaitNotice) {
  script("ensure-workspace", [](int) { return Try{{"Building the workspace"}, true, 900ms}; });
  run();
  const auto lines = progress_messages("ensure-workspace");
  EXPECT_EQ(count(lines, std::string(kNotice)), 1u);
  EXPECT_TRUE(logged("[wsl-wedge] linux: not offering a restart (ensure-workspace made no progress for 240s, WSL wedged)"));
  EXPECT_TRUE(banners().empty());
  EXPECT_EQ(get_halt_banner(), std::nullopt);
}

TEST_F(Watchdog, ASilentWorkspaceStepOnAFullDriveSaysSo) {
  free_bytes = 1536ULL << 20;
  script("ensure-workspace", [](int) { return Try{{"Building the workspace"}, true, 900ms}; });
  run();
  ASSERT_EQ(banners().size(), 1u);
  EXPECT_EQ(banners()[0], nlohmann::json({{"actions", nlohmann::json::array()},
                                          {"level", "error"},
                                          {"message", "Setup stopped because your /var/lib/machines drive ran out of "
                                                      "space (1536 MB free). Tessaren's workspace needs about 8 GB. "
                                                      "Free up some space, then run setup again."},
                                          {"retry_label", "Run setup again"},
                                          {"step", "ensure-workspace"},
                                          {"title", "Your /var/lib/machines drive is full"}}));
  EXPECT_EQ(get_halt_banner(), banners()[0]);
  EXPECT_TRUE(logged("[run_all] no progress for 240s with /var/lib/machines at 1536 MB free: telling the user the "
                     "drive is full instead of asking for a restart"));
  EXPECT_EQ(count(progress_messages("ensure-workspace"), std::string(kNotice)), 0u);
  // The step went on and its success stands.
  EXPECT_EQ(stored()["ensure-workspace"]["status"], "done");
}

TEST_F(Watchdog, AWorkspaceStepThatKeepsLoggingIsNeverCalledQuiet) {
  // Silent for longer than the limit in all, but never for the limit at a stretch.
  pauses_.quiet_limit = 600ms;
  script("ensure-workspace", [](int) {
    return Try{std::vector<std::string>(16, "  … unpacking"), true, 0ms, 60ms};
  });
  run();
  EXPECT_EQ(count(progress_messages("ensure-workspace"), std::string(kNotice)), 0u);
  EXPECT_FALSE(logged("[wsl-wedge]"));
  EXPECT_TRUE(banners().empty());
}

// The page hears from a long step after eight seconds, at the real pace.
TEST_F(CascadeTest, AStepLongerThanEightSecondsSaysItIsStillWorking) {
  pauses_ = CascadePauses{};
  store_all(up_to_os_baseline(), "done");
  script("os-baseline", [](int) { return Try{{"Checking the OS baseline"}, true, 8600ms}; });
  run();
  const auto lines = progress_messages("os-baseline");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "    … still working on “OS baseline packages”, 8s elapsed (TD is alive, just busy)…"),
            lines.end());
}

}  // namespace
}  // namespace td::setup
