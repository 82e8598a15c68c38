// Keyboard shortcuts of the main window, typed with xdotool, and their classification.

#include <gtest/gtest.h>

#include <webkit2/webkit2.h>

#include "app/window/shortcuts.h"
#include "app/window/zoom.h"
#include "app/window_harness.h"

namespace td::app {
namespace {

using Kind = WindowShortcut::Kind;

TEST(WindowShortcut, ClassifiesKeysByNameAndModifiers) {
  struct Case {
    bool ctrl, shift, alt;
    const char* key;
    std::optional<WindowShortcut> want;
  };
  const Case cases[] = {
      {false, false, false, "Escape", WindowShortcut{Kind::leave_fullscreen}},
      {false, false, false, "F11", WindowShortcut{Kind::toggle_fullscreen}},
      {true, false, false, "plus", WindowShortcut{Kind::zoom, 0.1}},
      {true, true, false, "equal", WindowShortcut{Kind::zoom, 0.1}},
      {true, false, false, "KP_Subtract", WindowShortcut{Kind::zoom, -0.1}},
      {true, false, false, "KP_Insert", WindowShortcut{Kind::zoom, 0}},
      {true, true, false, "parenright", WindowShortcut{Kind::zoom, 0}},
      {true, true, false, "I", WindowShortcut{Kind::devtools}},
      {true, true, false, "i", WindowShortcut{Kind::devtools}},
      {true, false, true, "plus", std::nullopt},
      {true, false, false, "i", std::nullopt},
      {true, false, false, "Escape", std::nullopt},
      {false, true, false, "F11", std::nullopt},
      {false, false, false, "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(window_shortcut(c.ctrl, c.shift, c.alt, c.key), c.want) << c.key;
}

TEST(WindowShortcut, ZoomStepsAreClampedAndRounded) {
  EXPECT_DOUBLE_EQ(next_zoom(1.0, 0.1), 1.1);
  EXPECT_DOUBLE_EQ(next_zoom(3.0, 0.1), 3.0);
  EXPECT_DOUBLE_EQ(next_zoom(0.5, -0.1), 0.5);
  EXPECT_DOUBLE_EQ(next_zoom(1.26, 0.1), 1.4);
  EXPECT_DOUBLE_EQ(next_zoom(2.2, 0), 1.0);
}

TEST(WindowTitle, ChannelAndTitle) {
  testing::PrivateAppData data;
  EXPECT_EQ(linux_title_channel(), "release");
  data.write("telemetry-tier.txt", "insiders\n");
  EXPECT_EQ(linux_title_channel(), "insiders");
  data.write("telemetry-tier.txt", "Insiders");
  EXPECT_EQ(linux_title_channel(), "release");
  EXPECT_EQ(build_td_title("1.2.3"), "Velk Tessaren");
}

using ShortcutsTest = testing::WindowTest;

TEST_F(ShortcutsTest, ZoomKeysSaveApplyAndTellThePage) {
  auto window = open("td");
  ASSERT_TRUE(window);
  install_window_shortcuts(*window, app);
  page_results(*window);  // the page saved 1.25 itself
  press(*window, "ctrl+plus");
  ASSERT_TRUE(testing::pump_until([&] { return data.logged("[zoom] keyboard -> 140% (linux window shortcut)"); }));
  EXPECT_EQ(data.read("zoom.txt"), "1.40");
  EXPECT_DOUBLE_EQ(window->zoom(), 1.4);
  nlohmann::json events;
  ASSERT_TRUE(testing::pump_until([&] { return !(events = page_events(*window)).empty(); }));
  EXPECT_EQ(events[0], (nlohmann::json{{"name", "td-zoom"}, {"detail", 1.4}, {"zoom", 1.4}}));

  press(*window, "ctrl+0");
  ASSERT_TRUE(testing::pump_until([&] { return data.logged("[zoom] keyboard -> 100% (linux window shortcut)"); }));
  EXPECT_EQ(get_saved_zoom(), 1.0);
}

TEST_F(ShortcutsTest, F11TogglesFullScreenAndRestoresAMaximisedWindow) {
  auto window = open("td", true);
  ASSERT_TRUE(window);
  install_window_shortcuts(*window, app, {.retry = std::chrono::milliseconds(50),
                                          .remaximize_pause = std::chrono::milliseconds(20)});
  page_results(*window);
  ASSERT_TRUE(testing::pump_until([&] { return window->is_maximized(); }));

  press(*window, "F11");
  ASSERT_TRUE(testing::pump_until([&] { return window->is_fullscreen(); }));
  EXPECT_TRUE(data.logged("[window] F11: fullscreen on (linux window shortcut)"));

  press(*window, "F11");
  ASSERT_TRUE(testing::pump_until([&] { return !window->is_fullscreen(); }));
  EXPECT_TRUE(data.logged("[window] F11: fullscreen off (linux window shortcut)"));
  nlohmann::json events;
  ASSERT_TRUE(testing::pump_until([&] {
    events = page_events(*window);
    return !events.empty();
  }));
  EXPECT_EQ(events[0], (nlohmann::json{{"name", "td-fullscreen-left"}, {"payload", {{"reason", "shortcut"}}}}));
  ASSERT_TRUE(testing::pump_until([&] { return window->is_maximized(); })) << "not maximised again";
}

TEST_F(ShortcutsTest, EscapeReachesThePageAndLeavesFullScreen) {
  auto window = open("td");
  ASSERT_TRUE(window);
  install_window_shortcuts(*window, app);
  page_results(*window);
  press(*window, "Escape");
  nlohmann::json events;
  ASSERT_TRUE(testing::pump_until([&] { return !(events = page_events(*window)).empty(); }));
  EXPECT_EQ(events[0], (nlohmann::json{{"name", "td-escape"}}));
  EXPECT_FALSE(data.logged("Esc: fullscreen off"));

  window->set_fullscreen(true);
  ASSERT_TRUE(testing::pump_until([&] { return window->is_fullscreen(); }));
  press(*window, "Escape");
  ASSERT_TRUE(testing::pump_until([&] { return !window->is_fullscreen(); }));
  EXPECT_TRUE(data.logged("[window] Esc: fullscreen off (linux window shortcut)"));
}

TEST_F(ShortcutsTest, CtrlShiftIOpensAndClosesTheInspector) {
  auto window = open("td");
  ASSERT_TRUE(window);
  install_window_shortcuts(*window, app);
  page_results(*window);
  press(*window, "ctrl+shift+i");
  ASSERT_TRUE(testing::pump_until([&] { return data.logged("[devtools] Opened DevTools on main window"); }));
  EXPECT_TRUE(data.logged("[devtools] Ctrl+Shift+I (linux window shortcut)"));
  EXPECT_TRUE(data.logged("[devtools] open_devtools command invoked"));
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(window->web_view());
  ASSERT_TRUE(testing::pump_until([&] { return webkit_web_inspector_get_web_view(inspector) != nullptr; }));
  press(*window, "ctrl+shift+i");
  ASSERT_TRUE(
      testing::pump_until([&] { return data.logged("[devtools] Ctrl+Shift+I closed the inspector (linux window shortcut)"); }));
}

}  // namespace
}  // namespace td::app
