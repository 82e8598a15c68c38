// The census sweep on a clock the test moves: each sweep takes the next scripted tab-strip answer
// of the workbench on the frame bus, a census answers from the rows the strip showed (or the
// test's own), and the thread cache, the stored signature and the settings file are the real
// ones. The script running out ends the sweep.

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "ai/census/census.h"
#include "ai/mirror/sweeper.h"
#include "ai/pages/census_script.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_settings.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "claude_tab_editor.h"
#include "shell/temp_dir.h"
#include "support/scripted_frame_bus.h"
#include "tab_clicks.h"
#include "support/fresh_stores.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Rows = std::vector<std::pair<std::string, std::string>>;  // (tid, label)
using SweepClock = std::chrono::steady_clock;

struct ScriptEnded {};

json signature_of(const Rows& rows, bool active = true) {
  json threads = json::array();
  for (const auto& [tid, label] : rows) threads.push_back({{"tid", tid}, {"label", label}, {"active", active}});
  return {{"ok", true},
          {"groups", json::array({{{"group", 0}, {"focused", true}, {"threads", threads}, {"other_tabs", 0}}})},
          {"unclassified", json::array()},
          {"tabs_from", "tab-strip"}};
}

json tree_of(const Rows& rows) {
  json threads = json::array();
  for (const auto& [tid, label] : rows) threads.push_back({{"tid", tid}, {"label", label}, {"type", "claude"}});
  return {{"ok", true}, {"groups", json::array({{{"index", 0}, {"threads", threads}}})}};
}

// One sweep: what the tab strip answers, how long the probe takes, and what happens meanwhile.
struct Sweep {
  std::string signature;
  SweepClock::duration probe_takes = 0s;
  std::function<void()> meanwhile = {};
};

struct World {
  SweepClock::time_point start = SweepClock::time_point{} + 100'000s;
  SweepClock::time_point now = start;
  std::vector<Sweep> sweeps;
  std::size_t next = 0;
  std::string last_signature;
  // The census answer; by default the rows the strip showed last.
  std::function<json(const std::string& signature)> census = [](const std::string& signature) {
    json tree = tree_of({});
    const json seen = json::parse(signature, nullptr, false);
    if (seen.is_object()) {
      for (const json& row : seen["groups"][0]["threads"]) tree["groups"][0]["threads"].push_back(row);
    }
    return tree;
  };
  std::vector<SweepClock::duration> censuses;  // when each ran, from the start
  std::vector<SweepClock::duration> sleeps;

  SweepClock::duration elapsed() const { return now - start; }
};

std::string scripted_probe(World& world) {
  if (world.next == world.sweeps.size()) throw ScriptEnded{};
  const Sweep& sweep = world.sweeps[world.next++];
  world.now += sweep.probe_takes;
  if (sweep.meanwhile) sweep.meanwhile();
  world.last_signature = sweep.signature;
  return sweep.signature;
}

boost::asio::awaitable<json> scripted_census(std::shared_ptr<World> world) {
  world->censuses.push_back(world->elapsed());
  co_return world->census(world->last_signature);
}

boost::asio::awaitable<void> scripted_sleep(std::shared_ptr<World> world, SweepClock::duration wait) {
  world->sleeps.push_back(wait);
  world->now += wait;
  co_return;
}

// The world's clock: the probes' time and every wait move it on, and each wait is recorded.
class WorldClock final : public base::Clock {
 public:
  explicit WorldClock(std::shared_ptr<World> world) : world_(std::move(world)) {}
  base::TimePoint now() const override { return world_->now; }
  base::WallTime wall_now() const override {
    return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(world_->now.time_since_epoch()));
  }
  boost::asio::awaitable<void> sleep_for(base::Duration wait) override { return scripted_sleep(world_, wait); }
  bool block_for(base::Duration wait, std::stop_token) override {
    world_->sleeps.push_back(wait);
    world_->now += wait;
    return true;
  }

 private:
  std::shared_ptr<World> world_;
};

class SweepTest : public ::testing::Test {
 protected:
  // The program's cache starts empty, so that a test can show the sweep never wrote to it.
  SweepTest() {
    td::test::fresh_thread_cache();
    (void)ai_threads_activate();
  }

  // Runs the sweep until its script ends.
  void run(std::vector<Sweep> sweeps) {
    world_->sweeps = std::move(sweeps);
    auto done = boost::asio::co_spawn(base::task_executor(), sweep_.run(), boost::asio::use_future);
    EXPECT_THROW(done.get(), ScriptEnded);
  }

  // A new world in place (the fakes hold this one), an empty cache and no stored signature.
  void fresh() {
    *world_ = World{};
    td::test::fresh_thread_cache(cache_);
  }

  // The same answer for n sweeps in a row.
  static std::vector<Sweep> repeated(const std::string& signature, std::size_t n) {
    return std::vector<Sweep>(n, Sweep{signature});
  }

  std::size_t logged(const std::string& line) const {
    const std::string all = testing_support::read_text(log_path_);
    std::size_t n = 0;
    for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + line.size())) ++n;
    return n;
  }

  testing_support::TempDir dir_;
  std::filesystem::path log_path_ = dir_.path() / "test.log";
  testing_support::ScopedEnv log_{"TD_LOG_PATH", log_path_.string()};
  testing_support::ScopedEnv appdata_{"APPDATA", dir_.path().string()};  // the settings file
  std::shared_ptr<World> world_ = std::make_shared<World>();
  WorldClock clock_{world_};
  // The sweep's own thread cache.
  ThreadCacheStores cache_;
  CensusSweep sweep_{{.clock = clock_, .cache = cache_,
                      .frames = test::ScriptedFrameBus::bus(),
                      .census = CensusRun{.run = [world = world_](CensusContext, CensusLimits) {
                        return scripted_census(world);
                      }}},
                     {.activation_poll = 1ms, .first_delay = 45s}};
  // Nothing answers but the workbench on the frame bus.
  testing::FramesOnlyEditor frames_only_;
  // The workbench's tab strip answers the census's own tab script; an empty answer is a workbench
  // that answers nothing.
  test::ScriptedFrameBus strip_{[world = world_](const std::string& script) -> std::vector<webview::FrameEval> {
    EXPECT_EQ(script, census_tabs_script());
    const std::string signature = scripted_probe(*world);
    if (signature.empty()) return {};
    return {testing::ClaudeEditorFrames::at_code_server().workbench(signature)};
  }};
};

const std::string kOutOfSync = "[ai-threads] sweep found the tree out of sync with VS Code, re-censusing now";
const std::string kBackingOff =
    "[ai-threads] still out of sync after 3 censuses; backing off to the 120s safety census (not re-logging each sweep)";

TEST_F(SweepTest, FirstSweepCensusesThenAQuietEditorGetsOnlyTheSafetyCensus) {
  const std::string strip = signature_of({{"g0t0", "Fix the build"}}).dump();
  run(repeated(strip, 13));  // sweeps at 45 s, 57 s ... 189 s

  // 45 + 12 * 11 = 177: the first sweep more than 120 s after the census at 45 s.
  EXPECT_EQ(world_->censuses, (std::vector<SweepClock::duration>{45s, 177s}));
  ASSERT_FALSE(world_->sleeps.empty());
  EXPECT_EQ(world_->sleeps.front(), 45s);
  EXPECT_TRUE(std::all_of(world_->sleeps.begin() + 1, world_->sleeps.end(), [](auto s) { return s == 12s; }));
  const auto cached = ai_threads_cache_get(cache_, 3600s, clock_);
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["groups"][0]["threads"][0]["label"], "Fix the build");
  EXPECT_EQ(ai_threads_sig(cache_), strip);
  EXPECT_EQ(logged(kOutOfSync), 0u);
  // Only the cache the sweep was handed holds its census and signature.
  EXPECT_FALSE(ai_threads_cache_get(process_thread_cache(), 3600s, clock_));
  EXPECT_EQ(ai_threads_sig(td::ai::process_thread_cache()), "");
}

TEST_F(SweepTest, TheSafetyCensusWaitsForMoreThan120Seconds) {
  const std::string strip = signature_of({{"g0t0", "Fix the build"}}).dump();
  struct Case {
    SweepClock::duration since;
    bool census;
  };
  for (const Case& c : {Case{119s, false}, Case{120s, false}, Case{121s, true}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.since).count());
    fresh();
    // The second sweep's probe takes long enough that it reads the clock `since` after the census.
    run({Sweep{strip}, Sweep{strip, c.since - 12s}});
    EXPECT_EQ(world_->censuses.size(), c.census ? 2u : 1u);
  }
}

TEST_F(SweepTest, AChangedTabStripForcesACensus) {
  struct Case {
    const char* what;
    std::string second;
  };
  const std::string first = signature_of({{"g0t0", "Fix the build"}}).dump();
  const std::vector<Case> cases{
      {"a title one character longer", signature_of({{"g0t0", "Fix the builds"}}).dump()},
      {"the same shape, another front tab", signature_of({{"g0t0", "Fix the build"}}, false).dump()},
      {"a tab more", signature_of({{"g0t0", "Fix the build"}, {"g0t1", "Review"}}).dump()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    run({Sweep{first}, Sweep{c.second}, Sweep{c.second}});
    // The second sweep censuses at once; the third sees nothing new.
    EXPECT_EQ(world_->censuses, (std::vector<SweepClock::duration>{45s, 57s}));
    EXPECT_EQ(ai_threads_sig(cache_), c.second);
    const auto cached = ai_threads_cache_get(cache_, 3600s, clock_);
    ASSERT_TRUE(cached);
    EXPECT_EQ((*cached)["groups"][0]["threads"], json::parse(c.second)["groups"][0]["threads"]);
  }
}

TEST_F(SweepTest, AStandingDisagreementCensusesThreeTimesThenBacksOffToTheSafetyCensus) {
  // The census never lists the strip's tab as the strip names it (a tab the census reads otherwise).
  world_->census = [](const std::string&) { return tree_of({{"g0t0", "Fix the build (renamed)"}}); };
  const std::string strip = signature_of({{"g0t0", "Fix the build"}}).dump();
  run(repeated(strip, 15));  // sweeps at 45 s ... 213 s

  // 45: the first answer; 57, 69, 81: the first three disagreements; then only 120 s after 81.
  EXPECT_EQ(world_->censuses, (std::vector<SweepClock::duration>{45s, 57s, 69s, 81s, 213s}));
  EXPECT_EQ(logged(kOutOfSync), 1u);
  EXPECT_EQ(logged(kBackingOff), 1u);
}

TEST_F(SweepTest, OneAgreementBetweenDisagreementsStartsTheCountAgain) {
  const std::string strip = signature_of({{"g0t0", "Fix the build"}}).dump();
  int calls = 0;
  // The first census disagrees, the second agrees.
  world_->census = [&calls](const std::string&) {
    return ++calls == 1 ? tree_of({{"g0t0", "Elsewhere"}}) : tree_of({{"g0t0", "Fix the build"}});
  };
  std::vector<Sweep> sweeps = repeated(strip, 5);
  // Meanwhile something else stores a tree that disagrees again (an intake patch, another census).
  sweeps[3].meanwhile = [this] { ai_threads_cache_put(cache_, tree_of({{"g0t0", "Elsewhere"}}), clock_); };
  run(std::move(sweeps));

  // 45: first answer; 57: first disagreement; 69: agreement, nothing; 81: a new first disagreement.
  EXPECT_EQ(world_->censuses, (std::vector<SweepClock::duration>{45s, 57s, 81s}));
  EXPECT_EQ(logged(kOutOfSync), 2u);
  EXPECT_EQ(logged(kBackingOff), 0u);
}

TEST_F(SweepTest, NoAnswerFromTheWorkbenchMeansNoCensusNotEvenTheSafetyOne) {
  const std::string strip = signature_of({{"g0t0", "Fix the build"}}).dump();
  run({Sweep{strip}, Sweep{"", 200s}, Sweep{""}, Sweep{strip}});
  // The workbench answering again counts as a change.
  EXPECT_EQ(world_->censuses, (std::vector<SweepClock::duration>{45s, 45s + 12s + 200s + 12s + 12s}));
  EXPECT_EQ(ai_threads_sig(cache_), strip);
}

TEST_F(SweepTest, FailedCensusesAreNotRetriedEarlyAndLeaveTheCacheEmpty) {
  world_->census = [](const std::string&) { return json{{"ok", false}, {"error", "workbench not rendered"}}; };
  const std::string strip = signature_of({{"g0t0", "Fix the build"}}).dump();
  run(repeated(strip, 13));
  // Without a cached tree there is nothing to disagree with: only the change and the safety period.
  EXPECT_EQ(world_->censuses, (std::vector<SweepClock::duration>{45s, 177s}));
  EXPECT_FALSE(ai_threads_cache_get(cache_, 3600s, clock_));
  EXPECT_EQ(logged(kOutOfSync), 0u);
}

TEST(SweepInterval, ComesFromTheSettingHeldWithin3And300Seconds) {
  struct Case {
    json settings;
    std::chrono::seconds interval;
  };
  const std::vector<Case> cases{
      {json::object(), 12s},
      {{{"sweep_interval_secs", 30}}, 30s},
      {{{"sweep_interval_secs", 30u}}, 30s},
      {{{"sweep_interval_secs", 1}}, 3s},
      {{{"sweep_interval_secs", 0}}, 3s},
      {{{"sweep_interval_secs", 5000}}, 300s},
      {{{"sweep_interval_secs", "30"}}, 12s},
      {{{"sweep_interval_secs", -1}}, 12s},
      {{{"sweep_interval_secs", 30.0}}, 12s},
      {{{"sweep_interval_secs", nullptr}}, 12s},
      {json::parse(R"({"sweep_interval_secs": 18446744073709551615})"), 300s},
  };
  for (const Case& c : cases) EXPECT_EQ(sweep_interval(c.settings), c.interval) << c.settings.dump();
}

TEST_F(SweepTest, SleepsTheSettingsIntervalBetweenSweeps) {
  ASSERT_TRUE(ai_threads_settings_save({{"sweep_interval_secs", 1}}).written);
  run(repeated(signature_of({{"g0t0", "Fix the build"}}).dump(), 3));
  EXPECT_EQ(world_->sleeps, (std::vector<SweepClock::duration>{45s, 3s, 3s, 3s}));
}

TEST(SweeperStart, StartsItsSixTasksInOrder) {
  auto order = std::make_shared<std::vector<std::string>>();
  auto note = [order](std::string name) { return [order, name] { order->push_back(name); }; };
  base::ScopedInstall<SweeperStarters> starters{sweeper_starters(), SweeperStarters{
                                                                        .codex_boot_repair = note("codex boot repair"),
                                                                        .codex_gate_watch = note("codex gate watch"),
                                                                        .extension_check = note("extension check"),
                                                                        .wiki_issues_monitor = note("wiki monitor"),
                                                                        .reconnect_watcher = note("watcher"),
                                                                        .census_sweep = note("sweep"),
                                                                    }};
  spawn_ai_threads_sweeper();
  EXPECT_EQ(*order, (std::vector<std::string>{"codex boot repair", "codex gate watch", "extension check", "wiki monitor",
                                              "watcher", "sweep"}));
}

}  // namespace
}  // namespace td::ai
