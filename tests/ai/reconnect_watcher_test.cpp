// The reconnect-dialog and stale-toast watcher on a clock the test moves: each cycle follows a
// script (when the tab stream changes, whether it is connected, what the workbench shows on the
// frame bus, what the workspace health says); the thread cache and the pane-reload hook are the
// real ones, with a recording callback installed. The script running out ends the watcher.

#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "ai/mirror/mirror_signals.h"
#include "ai/mirror/reconnect_watcher.h"
#include "core/ai/shared_stores.h"
#include "core/ai/thread_cache.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "claude_tab_editor.h"
#include "core/health/health.h"
#include "shell/temp_dir.h"
#include "support/scripted_frame_bus.h"
#include "tab_clicks.h"
#include "support/fresh_stores.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct ScriptEnded {};

using WatchClock = std::chrono::steady_clock;

// One cycle: the stream changes after `change_after` (none: the wait runs out), then the page and
// the workspace answer as given.
struct Cycle {
  std::optional<WatchClock::duration> change_after = 0s;
  bool connected = true;
  std::optional<std::string> dialog = "reconnect-dialog";
  bool serving = true;
  std::optional<std::string> toasts = std::nullopt;
};

struct World {
  WatchClock::time_point start = WatchClock::time_point{} + 100'000s;
  WatchClock::time_point now = start;
  std::vector<Cycle> cycles;
  std::size_t cycle = 0;  // 1-based once the first began
  std::vector<WatchClock::duration> sleeps;
  std::vector<WatchClock::duration> change_waits;
  std::vector<std::string> workbench_scripts;
  std::size_t dialog_checks = 0;
  std::size_t health_reads = 0;
  std::vector<std::pair<std::size_t, std::string>> reloads;  // (cycle, reason)

  const Cycle& current() const { return cycles.at(cycle - 1); }
};

boost::asio::awaitable<void> scripted_sleep(std::shared_ptr<World> world, WatchClock::duration wait) {
  world->sleeps.push_back(wait);
  world->now += wait;
  co_return;
}

boost::asio::awaitable<bool> scripted_change(std::shared_ptr<World> world, WatchClock::duration limit) {
  if (world->cycle == world->cycles.size()) throw ScriptEnded{};
  ++world->cycle;
  set_ai_tabs_mirror_connected(world->current().connected);
  world->change_waits.push_back(limit);
  const auto after = world->current().change_after;
  world->now += after ? *after : limit;
  co_return after.has_value();
}

// The workbench as the frame bus shows it: found at its address, it answers the dialog check and
// the toast script with the cycle's texts (none: the script's value is null).
std::vector<webview::FrameEval> scripted_workbench(World& world, const std::string& script) {
  const testing::ClaudeEditorFrames editor = testing::ClaudeEditorFrames::at_code_server();
  if (script == "location.href") return {editor.workbench(editor.workbench_url)};
  std::optional<std::string> text;
  if (script == reconnect_dialog_script()) {
    ++world.dialog_checks;
    text = world.current().dialog;
  } else {
    world.workbench_scripts.push_back(script);
    text = world.current().toasts;
  }
  webview::FrameEval answer = editor.workbench(text.value_or("null"));
  answer.json = !text;
  return {answer};
}

json scripted_health(std::shared_ptr<World> world) {
  ++world->health_reads;
  return json{{"editor_will_load", world->current().serving}, {"ok", true}};
}

json tree_with(const json& rows) { return {{"ok", true}, {"groups", json::array({{{"index", 0}, {"threads", rows}}})}}; }

// The world's clock: the stream's changes and every wait move it on, and each wait is recorded.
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

class ReconnectWatchTest : public ::testing::Test {
 protected:
  ReconnectWatchTest() {
    td::test::fresh_thread_cache();
    (void)ai_threads_activate();
  }
  ~ReconnectWatchTest() override {
    td::test::fresh_thread_cache();
    set_ai_tabs_mirror_connected(false);
  }

  // Runs the watcher (the fixture's, which reloads the pane into the world's record, unless the
  // test names another) until the script ends.
  void run(std::vector<Cycle> cycles, ReconnectWatch* watch = nullptr) {
    world_->cycles = std::move(cycles);
    auto done = boost::asio::co_spawn(base::task_executor(), (watch ? *watch : watch_).run(), boost::asio::use_future);
    EXPECT_THROW(done.get(), ScriptEnded);
  }

  std::size_t logged(const std::string& line) const {
    const std::string all = testing_support::read_text(log_path_);
    std::size_t n = 0;
    for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + line.size())) ++n;
    return n;
  }
  std::vector<std::size_t> reload_cycles() const {
    std::vector<std::size_t> cycles;
    for (const auto& [cycle, reason] : world_->reloads) cycles.push_back(cycle);
    return cycles;
  }

  testing_support::TempDir dir_;
  std::filesystem::path log_path_ = dir_.path() / "test.log";
  testing_support::ScopedEnv log_{"TD_LOG_PATH", log_path_.string()};
  std::shared_ptr<World> world_ = std::make_shared<World>();
  WorldClock clock_{world_};
  // The watcher's boundaries: the world's clock and stream, and a pane reload the world records.
  ReconnectWatch::Boundaries boundaries(bool can_reload) {
    ReconnectWatch::Boundaries b{
        .clock = clock_, .cache = td::ai::process_thread_cache(),
        .stream_change = [world = world_](base::Duration limit) { return scripted_change(world, limit); },
        .frames = test::ScriptedFrameBus::bus()};
    if (can_reload) {
      b.reload_pane = [world = world_](const std::string& reason) { world->reloads.emplace_back(world->cycle, reason); };
    }
    return b;
  }
  ReconnectWatch watch_{boundaries(true), {.activation_poll = 1ms}};
  // Nothing answers but the workbench on the frame bus.
  testing::FramesOnlyEditor frames_only_;
  test::ScriptedFrameBus page_{[world = world_](const std::string& script) { return scripted_workbench(*world, script); }};
  base::ScopedInstall<health::WorkspaceHealth> health_{
      health::workspace_health(), health::WorkspaceHealth{.json = [world = world_] { return scripted_health(world); }}};
};

const std::string kRequest =
    "[ai-threads] reconnect dialog seen twice with code-server serving; requesting a pane reload";

TEST_F(ReconnectWatchTest, ADialogSeenTwiceOverAServingEditorAsksOncePerEpisode) {
  run({Cycle{}, Cycle{}, Cycle{}});
  ASSERT_EQ(world_->reloads.size(), 1u);
  EXPECT_EQ(world_->reloads[0], (std::pair<std::size_t, std::string>{2, "ambient reconnect dialog (sweep watcher)"}));
  EXPECT_EQ(logged(kRequest), 1u);
  EXPECT_EQ(world_->health_reads, 1u);  // the third sighting is the first of a new count
}

TEST_F(ReconnectWatchTest, WithNobodyToReloadThePaneTheRequestIsOnlyLogged) {
  ReconnectWatch nobody{boundaries(false), {.activation_poll = 1ms}};  // as this build ships
  run({Cycle{}, Cycle{}}, &nobody);
  EXPECT_TRUE(world_->reloads.empty());
  EXPECT_EQ(logged(kRequest), 1u);
}

TEST_F(ReconnectWatchTest, ADialogThatGoesAwayStartsTheCountAgain) {
  run({Cycle{}, Cycle{.dialog = std::nullopt}, Cycle{}, Cycle{.dialog = "something else"}, Cycle{}});
  EXPECT_TRUE(world_->reloads.empty());
  EXPECT_EQ(world_->health_reads, 0u);
  EXPECT_EQ(logged(kRequest), 0u);
}

TEST_F(ReconnectWatchTest, RequestsAreAtLeast300WholeSecondsApart) {
  struct Case {
    WatchClock::duration between;  // from the first request's check to the next pair's second sighting
    std::vector<std::size_t> requests;
  };
  for (const Case& c : {Case{299s, {2, 5}}, Case{299'999ms, {2, 5}}, Case{300s, {2, 4}}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.between).count());
    *world_ = World{};
    // Cycles 3 and 4 each settle 12 s (connected) after their change.
    const WatchClock::duration third = 137s;
    run({Cycle{}, Cycle{}, Cycle{.change_after = third}, Cycle{.change_after = c.between - third - 24s}, Cycle{}});
    EXPECT_EQ(reload_cycles(), c.requests);
  }
}

TEST_F(ReconnectWatchTest, NothingIsAskedWhileTheEditorCannotLoad) {
  run({Cycle{.serving = false}, Cycle{.serving = false}, Cycle{.serving = false}, Cycle{}});
  EXPECT_EQ(reload_cycles(), std::vector<std::size_t>{4});  // as soon as the health says it will load
  EXPECT_EQ(world_->health_reads, 3u);
  EXPECT_EQ(logged(kRequest), 1u);
}

TEST_F(ReconnectWatchTest, WaitsForTheStreamThenSettlesByItsConnection) {
  run({Cycle{.change_after = 5s, .connected = true, .dialog = std::nullopt},
       Cycle{.change_after = std::nullopt, .connected = false, .dialog = std::nullopt}});
  EXPECT_EQ(world_->sleeps, (std::vector<WatchClock::duration>{90s, 12s, 8s}));
  EXPECT_EQ(world_->change_waits, (std::vector<WatchClock::duration>{600s, 600s}));
  EXPECT_EQ(world_->dialog_checks, 2u);
}

TEST_F(ReconnectWatchTest, StaleCodexToastsAreClearedOnlyWhenEveryCodexTabStarted) {
  const json started = {{"tid", "g0t0"}, {"type", "codex"}, {"instantiated", true}};
  const json claude = {{"tid", "g0t1"}, {"type", "claude"}};
  struct Case {
    const char* what;
    std::optional<json> tree;
    bool cleans;
  };
  const std::vector<Case> cases{
      {"no cached tree", std::nullopt, false},
      {"no codex rows", tree_with({claude}), false},
      {"one codex row without the member", tree_with({started, {{"tid", "g0t2"}, {"type", "codex"}}}), false},
      {"one codex row not started", tree_with({started, {{"type", "codex"}, {"instantiated", false}}}), false},
      {"a text instead of true", tree_with({{{"type", "codex"}, {"instantiated", "true"}}}), false},
      {"every codex row started", tree_with({started, claude, {{"type", "codex"}, {"instantiated", true}}}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *world_ = World{};
    td::test::fresh_thread_cache();
    if (c.tree) ai_threads_cache_put(td::ai::process_thread_cache(), *c.tree, clock_);
    run({Cycle{.dialog = std::nullopt, .toasts = "2"}});
    EXPECT_EQ(world_->workbench_scripts, c.cleans ? std::vector<std::string>{stale_codex_toasts_script()}
                                                  : std::vector<std::string>{});
  }
  // Only the case that cleaned logged, with the script's count.
  EXPECT_EQ(logged("[ai-threads] dismissed 2 stale Codex toast(s) (all codex tabs healthy, sweep cadence)"), 1u);
}

TEST_F(ReconnectWatchTest, AToastScriptThatClearedNothingLogsNothing) {
  ai_threads_cache_put(td::ai::process_thread_cache(), tree_with({{{"type", "codex"}, {"instantiated", true}}}), clock_);
  run({Cycle{.dialog = std::nullopt, .toasts = ""}, Cycle{.dialog = std::nullopt, .toasts = std::nullopt}});
  EXPECT_EQ(world_->workbench_scripts.size(), 2u);
  EXPECT_EQ(logged("[ai-threads] dismissed"), 0u);
}

}  // namespace
}  // namespace td::ai
