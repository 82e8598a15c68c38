// The UI-bus watchdog: pings, the reload rule and its rate limit, with a clock the test turns.

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/window/ui_bus_watchdog.h"
#include "app/window_harness.h"
#include "base/tasks.h"
#include "support/test_clock.h"

namespace td::app {
namespace {

// One turn of the watchdog, run to its end on a context of the test's own.
bool turn(UiBusWatchdog& dog) {
  // The context is new for each turn, so run() returns once the cycle has finished and get() finds
  // its result ready. An exception thrown inside the cycle comes out of get() and fails the test.
  boost::asio::io_context io;
  auto turned = boost::asio::co_spawn(io, dog.cycle(), boost::asio::use_future);
  io.run();
  return turned.get();
}

// Drives a watchdog through callbacks that read this fixture's clocks and record its pings and
// reloads. They capture `this`, so a watchdog must not outlive the fixture.
class UiBusWatchdogTest : public ::testing::Test {
 protected:
  // The pong mark lives outside the fixture, and 0 means that no echo has come yet. It is cleared
  // on both sides so that no case sees another's echo.
  void SetUp() override { tbw::ui_bus_pong_mark_at(0); }
  void TearDown() override { tbw::ui_bus_pong_mark_at(0); }

  UiBusWatchdog make() {
    // Wall time is handed over in milliseconds. The odd 7 shows that the nonce keeps them: second
    // 1,000,000 gives 1,000,000,007.
    return UiBusWatchdog({[this] { return wall_s * 1000 + 7; }, [this] { return mono; },
                          [this](const nlohmann::json& p) { pings.push_back(p); },
                          [this]() -> boost::asio::awaitable<std::optional<std::string>> {
                            // Counted before the answer is chosen, so failed reloads count too.
                            ++reloads;
                            co_return reload_answers ? std::optional<std::string>("null") : std::nullopt;
                          }});
  }
  // Turns both clocks to wall second `s`.
  void at(std::int64_t s) {
    // The step is taken from the old wall_s, so this must come before the assignment.
    mono += std::chrono::seconds(s - wall_s);
    wall_s = s;
  }

  testing::PrivateAppData data;
  std::int64_t wall_s = 1'000'000;
  std::chrono::steady_clock::time_point mono{};
  std::vector<nlohmann::json> pings;
  int reloads = 0;
  bool reload_answers = true;
};

TEST_F(UiBusWatchdogTest, WithoutAnyEchoItOnlyPings) {
  auto dog = make();
  for (int i = 1; i <= 30; ++i) {
    at(wall_s + 60);
    EXPECT_FALSE(turn(dog));
  }
  EXPECT_EQ(reloads, 0);
  ASSERT_EQ(pings.size(), 30u);
  // Thirty steps of 60 s bring the wall clock to 1,001,800, so the last nonce is 1,001,800,007.
  EXPECT_EQ(pings.back(), (nlohmann::json{{"nonce", wall_s * 1000 + 7}}));
}

// The first cycle only learns the mark; cycles two to four find it unchanged. At 180 s there are
// two unchanged cycles, at 240 s three.
TEST_F(UiBusWatchdogTest, SilenceAfterAnEchoReloadsOnTheFourthCycle) {
  auto dog = make();
  tbw::ui_bus_pong_mark_at(wall_s);
  const std::int64_t echo = wall_s;
  for (int cycle = 1; cycle <= 3; ++cycle) {
    at(echo + 60 * cycle);
    EXPECT_FALSE(turn(dog)) << cycle;
  }
  at(echo + 240);
  EXPECT_TRUE(turn(dog));
  EXPECT_EQ(reloads, 1);
  EXPECT_TRUE(data.logged("[bus] no /ui/_bus-pong for 240s while pings keep emitting: the emit channel to the main "
                          "webview is dead. Reloading the shell over CDP."));
  EXPECT_TRUE(data.logged("[bus] CDP shell reload dispatched"));
  EXPECT_EQ(tbw::ui_bus_last_pong(), static_cast<std::uint64_t>(echo));  // the reload leaves the mark alone
}

TEST_F(UiBusWatchdogTest, NeedsBothAnOldEchoAndThreeUnchangedCycles) {
  auto dog = make();
  const std::int64_t echo = wall_s;
  tbw::ui_bus_pong_mark_at(echo);
  for (int s : {10, 20, 30}) {
    at(echo + s);
    EXPECT_FALSE(turn(dog));
  }
  at(echo + 170);  // three unchanged cycles, but only 170 s
  EXPECT_FALSE(turn(dog));
  // The mark is still the same and its age is now past the limit, so both conditions hold.
  at(echo + 181);
  EXPECT_TRUE(turn(dog));

  // An echo that is old but changed in the previous cycle does not count.
  auto fresh = make();
  // At 200 s this echo is older than the 181 s that sufficed above, but a new watchdog's first
  // cycle sees the mark as a change.
  tbw::ui_bus_pong_mark_at(wall_s - 200);
  EXPECT_FALSE(turn(fresh));
}

TEST_F(UiBusWatchdogTest, ReloadsAtMostOncePerTenMinutesEvenWhenTheyFail) {
  reload_answers = false;
  auto dog = make();
  tbw::ui_bus_pong_mark_at(wall_s);
  for (int i = 0; i < 3; ++i) {
    at(wall_s + 60);
    turn(dog);
  }
  at(wall_s + 60);
  // A true result means that a reload was tried, not that it worked: here nothing answered.
  ASSERT_TRUE(turn(dog));
  EXPECT_TRUE(data.logged("[bus] CDP shell reload FAILED (no shell target answered)"));
  const std::int64_t reloaded_at = wall_s;
  for (int i = 0; i < 3; ++i) {
    at(wall_s + 60);
    EXPECT_FALSE(turn(dog));
  }
  // The limit is strict: 600 s after the failed attempt is still too early, 601 s is enough.
  at(reloaded_at + 600);
  EXPECT_FALSE(turn(dog));
  at(reloaded_at + 601);
  EXPECT_TRUE(turn(dog));
  EXPECT_EQ(reloads, 2);
}

TEST_F(UiBusWatchdogTest, PongAgeAndClockBeforeTheEpoch) {
  test::TestClock clock;
  EXPECT_EQ(tbw::ui_bus_pong_age_secs(clock), std::nullopt);
  tbw::ui_bus_pong_mark(clock);
  EXPECT_LE(tbw::ui_bus_pong_age_secs(clock).value(), 1u);
  // A time before the mark gives age 0 instead of wrapping round to a huge unsigned number.
  EXPECT_EQ(tbw::ui_bus_pong_age_secs_at(-5), 0u);
  auto dog = UiBusWatchdog({[] { return std::int64_t{-5000}; }, [] { return std::chrono::steady_clock::time_point{}; },
                            [this](const nlohmann::json& p) { pings.push_back(p); },
                            []() -> boost::asio::awaitable<std::optional<std::string>> { co_return std::nullopt; }});
  EXPECT_FALSE(turn(dog));
  // The clock's -5000 ms is raised to 0 for the nonce.
  EXPECT_EQ(pings.at(0), (nlohmann::json{{"nonce", 0}}));
}

using ShellReloadTest = testing::WindowTest;

// The reload goes to the shell page's debugging target; this web engine lists none, so nothing
// answers and the page stays as it was.
TEST_F(ShellReloadTest, ReloadFindsNoDebuggingTargetOnThisEngine) {
  auto window = open("td");
  ASSERT_TRUE(window);
  // Waits for the page to finish its calls, so that the marker set next lands in the loaded page.
  page_results(*window);
  // A reload would discard this global, so finding it at the end proves that the page stayed.
  eval(*window, "window.__before = true");
  auto reloading = boost::asio::co_spawn(base::task_executor(), tbw::reload_shell_via_cdp(base::get_runtime_ports()), boost::asio::use_future);
  // Polls the future while turning the main loop, since blocking in get() would stop the loop.
  ASSERT_TRUE(testing::pump_until(
      [&] { return reloading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_FALSE(reloading.get().has_value());
  EXPECT_EQ(eval(*window, "window.__before === true"), true);
}

}  // namespace
}  // namespace td::app
