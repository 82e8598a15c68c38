// The application run as a real process under a display: start, heartbeat, orderly exit, the
// unclean-previous-run report, single instance with deep links, and the watchdog restart.

#include <algorithm>

#include <gtest/gtest.h>

#include "app/app_process.h"
#include "support/requirement.h"

namespace td::app {
namespace {

using testing_support::AppHome;
using testing_support::AppProcess;

// Each test talks to the program only through its arguments, environment, signals and exit code,
// and reads the results from the log and files of an AppHome. The process writes on its own
// schedule, so tests first wait for a line and only then count or order lines.
class AppProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
    }
  }

  // Index of the first log line holding `needle`, from `from` on; npos when there is none.
  size_t line_of(const AppHome& home, std::string_view needle, size_t from = 0) {
    // The file is read again on each call, so an index from one call can serve as `from` in the
    // next as long as the log only grows. Passing npos as `from` skips the loop and gives npos
    // again, so in a chain of searches one missing line makes the later ones fail too.
    const auto lines = home.lines();
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return i;
    }
    return std::string::npos;
  }

  std::string log_of(const AppHome& home) { return testing_support::read_text(home.log()); }
};

TEST_F(AppProcessTest, StartsInOrderBeatsAndEndsCleanlyOnSigterm) {
  // Declared before the process object, so it is destroyed after it: the process never outlives
  // the home object it was started with.
  AppHome home;
  // The quote inside the second argument checks the escaping: `a"b` must show up in the instance
  // line as `"a\"b"`.
  AppProcess app(home, {"--show", "a\"b"});
  ASSERT_GT(app.pid(), 0);
  // This is the last line of the list below, so once it is there the order can be checked in one
  // pass without further waiting.
  ASSERT_TRUE(home.wait_for("[heartbeat] alive 20s")) << log_of(home);

  const std::vector<std::string> in_order = {
      fmt::format("[app] application builder starting ("),
      fmt::format("[app] instance pid={} args=[\"--show\", \"a\\\"b\"]", app.pid()),
      "[ports] PortConfig: proxy=",
      "[app] application built; entering the run loop",
      "[deep-link] tessaren:// scheme registered for this user",
      "[app] Setup callback entered",
      "[heartbeat] alive 10s",
      "[heartbeat] alive 20s",
  };
  // Each search starts at the line of the previous hit, not the one after it. The check is
  // therefore "not earlier than", and two texts could share a line.
  size_t at = 0;
  for (const auto& needle : in_order) {
    at = line_of(home, needle, at);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << needle << "\n" << log_of(home);
  }
  EXPECT_NE(log_of(home).find(fmt::format("pid={} exe=", app.pid())), std::string::npos);

  app.signal(SIGTERM);
  // Waiting for the end comes before the searches, because the exit lines are complete only once
  // the process is gone.
  ASSERT_EQ(app.wait(), 0) << log_of(home);
  const size_t sigterm = line_of(home, "[exit] SIGTERM: closing windows and exiting cleanly");
  // The three searches are chained: if the SIGTERM line is missing, `sigterm` is npos and the
  // other two are npos as well, so the first failed expectation points at the cause.
  const size_t requested = line_of(home, "[app] Exit requested", sigterm);
  const size_t exiting = line_of(home, fmt::format("[app] Exiting pid={} after ", app.pid()), requested);
  EXPECT_NE(sigterm, std::string::npos) << log_of(home);
  EXPECT_NE(requested, std::string::npos) << log_of(home);
  EXPECT_NE(exiting, std::string::npos) << log_of(home);
  // The next start looks for this file to tell an orderly end from an unclean one.
  EXPECT_EQ(testing_support::read_text(home.config() / "clean-shutdown"), "1");
}

TEST_F(AppProcessTest, UncleanPreviousRunIsReportedOnlyAfterAKill) {
  AppHome home;
  constexpr std::string_view kUnclean = "[app] previous run ended UNCLEAN (no clean-shutdown marker)";
  {
    // Each run has its own scope and has ended before the next one starts, so a later start is a
    // new run and not a second instance handing itself over.
    AppProcess first(home, {});
    // The heartbeat starts after the signal handling: from then on SIGTERM is an orderly exit.
    ASSERT_TRUE(home.wait_for("[heartbeat] alive 10s")) << log_of(home);
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(), 0);
  }
  // A first start on a fresh home is not an unclean one.
  EXPECT_EQ(home.count(kUnclean), 0u) << log_of(home);
  // Taken as a base so that the later checks measure growth: the log is shared by the three runs
  // and is never reset between them.
  const size_t after_clean = home.count(kUnclean);
  {
    AppProcess second(home, {});
    // The count is 2 because the first run already left one such line in the shared log; waiting
    // for one would return at once, before this run had beaten.
    ASSERT_TRUE(home.wait_for("[heartbeat] alive 10s", 2)) << log_of(home);
    EXPECT_EQ(home.count(kUnclean), after_clean) << "a clean exit was reported as unclean";
    EXPECT_FALSE(std::filesystem::exists(home.config() / "clean-shutdown"));  // consumed
    second.signal(SIGKILL);
    // SIGKILL cannot be caught, so this run gets no chance to write its marker. The exit code
    // follows the shell convention: 128 + 9 = 137.
    ASSERT_EQ(second.wait(), 128 + SIGKILL);
  }
  AppProcess third(home, {});
  ASSERT_TRUE(home.wait_for("[heartbeat] alive 10s", 3)) << log_of(home);
  // Exactly one more than after the clean exit: the killed run is reported once, by the start that
  // follows it.
  EXPECT_EQ(home.count(kUnclean), after_clean + 1) << log_of(home);
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(), 0);
}

TEST_F(AppProcessTest, SecondStartHandsOverItsLinkAndEnds) {
  AppHome home;
  AppProcess first(home, {"tessaren://cold/start?x=1"});
  ASSERT_TRUE(home.wait_for("[app] Setup callback entered")) << log_of(home);
  EXPECT_TRUE(home.wait_for("[deep-link] launched with tessaren://cold/start?x=1")) << log_of(home);
  // The cold link reaches the pages after the (shortened) delay.
  EXPECT_TRUE(home.wait_for(R"([test] event tessaren-deep-link {"cold":true,"url":"tessaren://cold/start?x=1"})"))
      << log_of(home);

  // The scheme is given in capitals on purpose. The lines expected below have it in lower case
  // while `Open` keeps its capital, so only the scheme is normalised.
  AppProcess second(home, {"TESSAREN://Open/thing?id=7"});
  // No signal is sent to this one: it has to end by itself, with code 0, after passing its link
  // on.
  EXPECT_EQ(second.wait(), 0) << log_of(home);
  EXPECT_TRUE(home.wait_for("[deep-link] received tessaren://Open/thing?id=7")) << log_of(home);
  EXPECT_TRUE(home.wait_for(R"([test] event tessaren-deep-link {"url":"tessaren://Open/thing?id=7"})"))
      << log_of(home);
  EXPECT_TRUE(home.wait_for("[single-instance] second TD launch detected — focused td")) << log_of(home);
  // Both processes log into the same home, so these counts cover the two starts together.
  EXPECT_EQ(home.count("[single-instance] handed this start over to the running instance; exiting"), 1u);
  EXPECT_EQ(home.count("[app] Setup callback entered"), 1u);  // the second start never set up

  // Registered for the user, pointing at the running program.
  const auto entry = testing_support::read_text(home.root() / "data/applications/dev.velk.tessaren-handler.desktop");
  // The path is quoted so that one with spaces stays a single word; `%u` is the desktop entry
  // field that the launcher replaces by the one link being opened.
  EXPECT_NE(entry.find(std::string("Exec=\"") + TD_APP_RUNNER + "\" %u"), std::string::npos) << entry;

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(AppProcessTest, WatchdogRestartStartsTheProgramAgainAtMostOnceInTenMinutes) {
  AppHome home;
  // The 200 ms setting also reaches the restarted program, which is why the watchdog fires a
  // second time and the refusal can be observed at all.
  AppProcess app(home, {"--flag"}, {{"TD_TEST_WATCHDOG_AFTER_MS", "200"}});
  ASSERT_TRUE(home.wait_for("[exit] watchdog restart: test watchdog")) << log_of(home);
  // The restarted program (the same process id: the image is replaced in place, so the process
  // keeps its parent and its ports are free for the new start) runs its whole start again.
  ASSERT_TRUE(home.wait_for("[app] Setup callback entered", 2)) << log_of(home);
  ASSERT_TRUE(home.wait_for("[watchdog] test watchdog: a watchdog restart already ran in the last 10 minutes; "
                            "not restarting again"))
      << log_of(home);
  // Chained from one hit to the next, so the start line found is the one after the restart and not
  // that of the first start.
  const size_t restart = line_of(home, "[exit] watchdog restart: test watchdog");
  const size_t keeper = line_of(home, "[keeper] relaunching: keeping the workspace held", restart);
  const size_t second_start = line_of(home, "[app] application builder starting", keeper);
  EXPECT_NE(keeper, std::string::npos) << log_of(home);
  ASSERT_NE(second_start, std::string::npos) << log_of(home);
  // The same pid and the same `--flag` show that the image was replaced in place and the original
  // arguments were carried over.
  EXPECT_NE(line_of(home, fmt::format("[app] instance pid={} args=[\"--flag\"]", app.pid()), second_start),
            std::string::npos)
      << log_of(home);
  EXPECT_EQ(home.count("[exit] watchdog restart:"), 1u);
  ASSERT_TRUE(home.wait_for("[heartbeat] alive 10s", 2)) << log_of(home);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0) << log_of(home);
}

TEST_F(AppProcessTest, PanicsAreReportedWithTheirThreadBeforeTheProcessEnds) {
  {
    // Each half uses its own home, so the counts of one kind of crash cannot include lines of the
    // other.
    AppHome home;
    AppProcess app(home, {}, {{"TD_TEST_PANIC", "thread"}});
    // 128 + 6 = 134: the panic is logged first and the process then still ends by SIGABRT, so a
    // parent sees a crash and not an ordinary exit.
    EXPECT_EQ(app.wait(), 128 + SIGABRT) << log_of(home);
    EXPECT_EQ(home.count("[PANIC] thread='panicky' at <unknown>: boom"), 1u) << log_of(home);
    EXPECT_EQ(home.count("fatal signal SIGABRT"), 0u) << "the abort after a reported panic is not a second report";
  }
  {
    AppHome home;
    AppProcess app(home, {}, {{"TD_TEST_PANIC", "signal"}});
    // 128 + 11 = 139: after the report the process still ends with the code of the original
    // signal.
    EXPECT_EQ(app.wait(), 128 + SIGSEGV) << log_of(home);
    EXPECT_EQ(home.count("[PANIC] thread='main' at <unknown>: fatal signal SIGSEGV"), 1u) << log_of(home);
  }
}

}  // namespace
}  // namespace td::app
