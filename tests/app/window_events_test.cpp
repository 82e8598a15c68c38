// The main window's events: the close button's three behaviours, the notice counter, focus.

#include <gtest/gtest.h>

#include "app/commands/app_commands.h"
#include "app/window/window_events.h"
#include "core/desktop/desktop.h"
#include "app/window_harness.h"
#include "base/setup_flags.h"
#include "cloud/cloud.h"
#include "support/test_telemetry.h"

namespace td::app {
namespace {

// The arguments are the quit setting, whether a tray is present, and the minimise setting. Quit
// beats the tray and the tray beats minimise; with none of them the window quits under a separate
// action, which has its own log line.
TEST(CloseDecision, FirstRuleThatAppliesWins) {
  EXPECT_EQ(decide_close(true, true, true), CloseAction::quit);
  EXPECT_EQ(decide_close(false, true, true), CloseAction::hide_to_tray);
  EXPECT_EQ(decide_close(false, false, true), CloseAction::minimize);
  EXPECT_EQ(decide_close(false, false, false), CloseAction::quit_no_tray);
}

TEST(CloseToTrayNotice, ShownFiveTimesAcrossRuns) {
  testing::PrivateAppData data;
  for (std::uint32_t n = 1; n <= 5; ++n) EXPECT_EQ(next_close_to_tray_notice(), n);
  // The sixth call gives nothing and leaves the stored count at 5.
  EXPECT_EQ(next_close_to_tray_notice(), std::nullopt);
  EXPECT_EQ(data.read("close-to-tray-explained"), "5");
  // Stored text and the number expected next. Text that is no valid count, such as a negative or
  // one too big for 32 bits, is taken as one notice already shown, so 2 follows. A plus sign and
  // surrounding white space are accepted: " +3\n" leads to 4.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"abc", 2}, {" +3\n", 4}, {"-1", 2}, {"", 2}, {"99999999999", 2}, {"7", std::nullopt}};
  for (const auto& [text, want] : cases) {
    // Written anew for each case, because a call that gives a number also stores it.
    data.write("close-to-tray-explained", text);
    EXPECT_EQ(next_close_to_tray_notice(), want) << text;
  }
}

class WindowEventsTest : public testing::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before a window is opened.
    if (IsSkipped()) return;
    window = open("td");
    ASSERT_TRUE(window);
    // The hooks replace the tray check, the quit and the notice, so a quit is only counted and the
    // test process goes on.
    install_main_window_events(*window, app, base::system_clock(), td::test::test_telemetry(),
                               {.tray_host_present = [this] { return tray; },
                                .quit_app = [this](const shell::AppHandle&) { ++quits; },
                                .explain_close_to_tray = [this](const shell::AppHandle&, unsigned n) { notices.push_back(n); }});
    page_results(*window);
  }
  void TearDown() override {
    // Destroys the windows while the members their hooks refer to still exist.
    WindowTest::TearDown();
  }

  std::atomic<int> quits{0};
  // Read through the hook when asked, so a test can set it after the events are installed.
  bool tray = false;
  std::vector<unsigned> notices;
  std::shared_ptr<shell::Window> window;
};

TEST_F(WindowEventsTest, CloseSetToQuitQuitsEvenWithATray) {
  base::set_setup_flag("close_button_quits", true);
  tray = true;
  window->close();
  ASSERT_TRUE(testing::pump_until([&] { return quits == 1; }));
  EXPECT_TRUE(data.logged("[window] Close requested -> QUIT (close button set to quit in Settings)"));
  // The close request itself never destroys the window; ending the program is left to the quit
  // hook.
  EXPECT_TRUE(window->alive());
}

TEST_F(WindowEventsTest, CloseWithATrayHidesTheWindowAndItsUtilityWindows) {
  tray = true;
  auto settings = open("settings-window");
  // The utility window must be seen visible first, or finding it hidden later would prove nothing.
  ASSERT_TRUE(testing::pump_until([&] { return settings->is_visible(); }));
  window->close();
  ASSERT_TRUE(testing::pump_until([&] { return !window->is_visible() && !notices.empty(); }));
  EXPECT_TRUE(window->alive());
  EXPECT_FALSE(settings->is_visible());
  EXPECT_EQ(notices, std::vector<unsigned>{1});
  EXPECT_EQ(data.read("close-to-tray-explained"), "1");
  EXPECT_TRUE(data.logged("[window] Close requested → HIDING to tray (not quitting; use tray → Quit to exit)"));
  EXPECT_TRUE(data.logged("[window] hid utility window 'settings-window' along with the app"));
  EXPECT_EQ(quits, 0);
}

TEST_F(WindowEventsTest, CloseWithoutATrayMinimisesOrQuits) {
  base::set_setup_flag("close_button_minimizes", true);
  window->close();
  ASSERT_TRUE(testing::pump_until([&] { return window->is_minimized(); }));
  EXPECT_TRUE(data.logged("[window] Close requested -> MINIMIZE (no tray here; close button set to minimize in Settings)"));
  EXPECT_EQ(quits, 0);

  // The setting is changed with the events already installed, so the second close shows that it is
  // read afresh each time.
  base::set_setup_flag("close_button_minimizes", false);
  window->close();
  ASSERT_TRUE(testing::pump_until([&] { return quits == 1; }));
  EXPECT_TRUE(data.logged(
      "[window] Close requested -> QUIT (this desktop shows no tray icons, so there is nothing to hide to)"));
  EXPECT_TRUE(window->alive());
}

TEST_F(WindowEventsTest, FocusChangesAreLogged) {
  window->focus();
  // Focus is granted by the window manager in its own time, so the line is waited for.
  ASSERT_TRUE(testing::pump_until([&] { return data.logged("[focus] td Focused(true)"); }));
}

}  // namespace
}  // namespace td::app
