// The main window's saved geometry: the file's form, the choice at start over the monitors
// present, what a save writes, the shadow correction and the debounce.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/appdata_fixture.h"
#include "base/slot.h"
#include "desktop/shell/window_state.h"
#include "main_loop.h"
#include "shell/main_thread.h"

namespace td::desktop::parts {
namespace {

// Coordinates may be negative but sizes may not, and an unknown member is ignored while a repeated
// one refuses the whole object. Each refused object row breaks one rule only, so a failure points
// at that rule.
TEST(WindowStateFile, ReadsOnlyWellFormedObjects) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {R"({"x":120,"y":80,"width":1400,"height":900,"maximized":false,"monitors":["1600x1000@0,0"]})", true},
      {R"({"x":-5,"y":0,"width":800,"height":600,"maximized":true})", true},  // monitors may be missing
      {R"({"x":1,"y":2,"width":800,"height":600,"maximized":false,"extra":"ignored"})", true},
      {R"({"x":1,"x":2,"y":2,"width":800,"height":600,"maximized":false})", false},  // a member twice
      {R"({"x":"1","y":2,"width":800,"height":600,"maximized":false})", false},      // mistyped
      {R"({"x":1,"y":2,"width":-800,"height":600,"maximized":false})", false},       // unsigned size
      {R"({"x":1.5,"y":2,"width":800,"height":600,"maximized":false})", false},
      {R"({"x":1,"y":2,"width":800,"height":600})", false},  // maximized missing
      {R"({"x":1,"y":2,"width":800,"height":600,"maximized":false,"monitors":[1]})", false},
      {R"([1,2])", false},
      {"not json", false},
  };
  // The row's text is printed on failure, as the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(parse_window_state(c.text).has_value(), c.valid) << c.text;
}

// The file's text is compared as a whole string, so a space, a changed member order or a renamed
// member fails here even if the parser would still read it.
TEST(WindowStateFile, WritesCompactMembersInTheirOrder) {
  const WindowState state{120, 80, 1400, 900, false, {"1920x1080@0,0"}};
  EXPECT_EQ(serialize_window_state(state),
            R"({"x":120,"y":80,"width":1400,"height":900,"maximized":false,"monitors":["1920x1080@0,0"]})");
  // Reading back what was written must give an equal state, monitors included.
  EXPECT_EQ(parse_window_state(serialize_window_state(state)), state);
  // The monitor at 1920,0 is passed first but comes out second: the signature does not follow the
  // order in which the monitors are listed. Each entry reads width x height @ x,y.
  EXPECT_EQ(monitor_signature({{1920, 0, 2560, 1440}, {0, 0, 1920, 1080}}),
            (std::vector<std::string>{"1920x1080@0,0", "2560x1440@1920,0"}));
}

// The rows compare the saved monitor signature with the one of the monitors present, then check
// the place. A changed layout alone refuses nothing; it changes the reason given.
TEST(WindowPlacement, DecidesOverTheMonitorsPresent) {
  const std::vector<MonitorRect> one{{0, 0, 1600, 1000}};
  const std::vector<std::string> sig{"1600x1000@0,0"};
  struct Case {
    const char* name;
    WindowState saved;
    std::vector<MonitorRect> monitors;
    std::string note;  // or the reason
    // The expected rectangle; a width of 0 marks a row where no placement may come back and the
    // note is the error text.
    int x, y, width, height;
  };
  // Worked rows: a 900 high window at y 1200 on a 1900 high monitor moves up to 1900 - 900 = 1000,
  // while x 100 stays because 100 + 1400 fits in 1600. At x -650 a 1400 wide window shows 750
  // columns, 750 / 1400 = 54%, and is refused. The 2000x1200 window shows 1600x1000 of itself,
  // about 67%, and is shrunk instead. A 300x250 window grows to 400x300.
  const Case cases[] = {
      {"exact", {120, 80, 1400, 900, false, sig}, one, "restored exactly", 120, 80, 1400, 900},
      {"changed layout, still reachable", {120, 80, 1400, 900, false, {"1920x1080@0,0"}}, one,
       "restored on a changed monitor layout, still fully reachable", 120, 80, 1400, 900},
      {"too small grows", {10, 10, 300, 250, false, sig}, one, "restored, fitted to the monitor", 10, 10, 400, 300},
      {"only y moves", {100, 1200, 1400, 900, false, {"1600x1900@0,0"}}, {{0, 0, 1600, 1900}},
       "restored, fitted to the monitor", 100, 1000, 1400, 900},
      {"larger than the monitor", {0, 0, 2000, 1200, false, {"1600x1000@0,0", "x"}}, one,
       "restored and fitted to the current monitor (layout changed since last run)", 0, 0, 1600, 1000},
      {"no monitor under the title bar", {5000, 80, 1400, 900, false, sig}, one,
       "saved position 5000,80 has no monitor under its title bar, using the default", 0, 0, 0, 0},
      {"no monitor, layout changed", {5000, 80, 1400, 900, false, {}}, one,
       "saved position 5000,80 has no monitor under its title bar (monitor layout changed), using the default", 0, 0, 0,
       0},
      {"mostly off screen", {-650, 0, 1400, 900, false, sig}, one,
       "only 54% of the saved window would be on screen, using the default", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto plan = decide_over(c.saved, c.monitors);
    if (c.width == 0) {
      ASSERT_FALSE(plan) << c.name;
      EXPECT_EQ(plan.error(), c.note) << c.name;
      // A refused plan holds no value, so the checks on its members below must not be reached.
      continue;
    }
    // The assertion ends the whole test at the first unexpected refusal, since the lines after it
    // read the plan.
    ASSERT_TRUE(plan) << c.name << ": " << plan.error();
    EXPECT_EQ(plan->reason, c.note) << c.name;
    EXPECT_EQ((std::vector<int>{plan->x, plan->y, plan->width, plan->height}),
              (std::vector<int>{c.x, c.y, c.width, c.height}))
        << c.name;
  }
  // Without a saved state the monitors do not matter. When the monitors cannot be told, the answer
  // is the one for an unreachable title bar on a changed layout, even though the saved position
  // would fit the usual monitor.
  EXPECT_EQ(decide_over(std::nullopt, one).error(), "no saved window state yet");
  EXPECT_EQ(decide_over(WindowState{120, 80, 1400, 900, false, sig}, std::nullopt).error(),
            "saved position 120,80 has no monitor under its title bar (monitor layout changed), using the default");
}

TEST(WindowSave, KeepsTheNormalSizeWhileMaximisedAndSkipsMinimisedOrTinyWindows) {
  const std::vector<std::string> sig{"1600x1000@0,0"};
  // The window reads 1374x877; with the correction of 26x23 passed below, the saved size becomes
  // 1374 + 26 = 1400 by 877 + 23 = 900.
  const WindowFacts normal{false, false, std::pair{120, 80}, std::pair{1374, 877}, std::pair{1374, 877}};
  const auto saved = state_to_save(normal, std::nullopt, {26, 23}, sig);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (WindowState{120, 80, 1400, 900, false, sig}));

  const WindowFacts maximised{true, false, std::pair{0, 0}, std::pair{1600, 1000}, std::pair{1600, 1000}};
  // While maximised, only the flag is taken from the window: position and size stay those of the
  // previous state, so leaving the maximised state later has a normal size to return to.
  EXPECT_EQ(*state_to_save(maximised, saved, {0, 0}, sig), (WindowState{120, 80, 1400, 900, true, sig}));
  // With no previous state there is no normal size to keep, so the maximised rectangle itself is
  // saved.
  EXPECT_EQ(*state_to_save(maximised, std::nullopt, {0, 0}, sig), (WindowState{0, 0, 1600, 1000, true, sig}));

  WindowFacts minimised = normal;
  minimised.minimized = true;
  EXPECT_FALSE(state_to_save(minimised, std::nullopt, {0, 0}, sig));
  // A width of 199 is enough to refuse the save, although the height of 500 is ordinary.
  const WindowFacts tiny{false, false, std::pair{0, 0}, std::pair{199, 500}, std::pair{199, 500}};
  EXPECT_FALSE(state_to_save(tiny, std::nullopt, {0, 0}, sig));
  const WindowFacts unreadable{false, false, std::nullopt, std::pair{800, 600}, std::nullopt};
  EXPECT_FALSE(state_to_save(unreadable, std::nullopt, {0, 0}, sig));
}

// Runs a WindowGeometry on fixed monitors and window facts, writing to the test's own config
// directory. Tests change the geometry through its notes and then read the saved file or the log.
class WindowStateSaving : public test::AppDataTest {
 protected:
  void SetUp() override {
    // This thread stands for the main loop's: the window queries are answered here.
    shell::mark_main_thread();
  }
  std::string saved() const { return test::slurp(config() / "window-state.json"); }

  // Counts how often the window was queried, which stands for the number of save attempts.
  // Together with the facts it is declared before the geometry, whose callback uses both, so they
  // are destroyed after it.
  std::atomic<int> asked{0};
  WindowFacts facts{false, false, std::pair{120, 80}, std::pair{1400, 900}, std::pair{1400, 900}};
  WindowGeometry geometry_{{.clock = base::system_clock(),
                            .monitors = [] { return std::optional<std::vector<MonitorRect>>({{0, 0, 1600, 1000}}); },
                            .main_window =
                                [this] {
                                  ++asked;
                                  return std::optional<WindowFacts>(facts);
                                }},
                           {.debounce = std::chrono::milliseconds(300)}};
};

TEST_F(WindowStateSaving, AShadowOfTheWindowIsAddedBackOnlyWithinItsRange) {
  // Each pair breaks the range in one dimension only: a zero width, a width of 121, a negative
  // height. One bad dimension discards the pair, so the width saved next is still 1400.
  for (auto [w, h] : {std::pair{0, 10}, std::pair{121, 10}, std::pair{10, -3}}) geometry_.note_restore_delta(w, h);
  geometry_.save_now();
  EXPECT_EQ(parse_window_state(saved())->width, 1400u);
  EXPECT_EQ(log_text().find("client-side shadow"), std::string::npos);

  geometry_.note_restore_delta(26, 23);
  geometry_.save_now();
  // 1400 + 26 = 1426 and 900 + 23 = 923; the position is not shifted.
  EXPECT_EQ(*parse_window_state(saved()), (WindowState{120, 80, 1426, 923, false, {"1600x1000@0,0"}}));
  EXPECT_NE(log_text().find("[window-state] the window reads 26x23 smaller than the size set (client-side shadow): "
                            "saved sizes add it back"),
            std::string::npos);
}

TEST_F(WindowStateSaving, ABurstOfMovesSavesOnceAfterTheLast) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    // Each call restarts the 300 ms wait. The calls come about 50 ms apart, so none of the earlier
    // waits can run out before the burst ends.
    geometry_.note_window_change(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The file's text does not parse until a save has happened, which makes a parsed state the sign
  // of it. The wait has to serve the main loop, because the window query is answered on this
  // thread.
  ASSERT_TRUE(serve_until([&] { return parse_window_state(saved()).has_value(); }, std::chrono::seconds(10)));
  // The last move comes at least 2 x 50 = 100 ms after the start and the debounce adds 300, so a
  // save before 400 ms would belong to an earlier move.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  // The earlier two moves' threads found a later generation and saved nothing.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  // Another 400 ms, longer than the debounce, gives a surplus save time to show up in the count.
  serve_until([&] { return std::chrono::steady_clock::now() > settle; }, std::chrono::seconds(5));
  EXPECT_EQ(asked.load(), 1);
}

}  // namespace
}  // namespace td::desktop::parts
