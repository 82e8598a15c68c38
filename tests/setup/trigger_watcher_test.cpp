#include "setup/launch/trigger_watcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/json_file.h"
#include "base/tasks.h"
#include "setup/cascade/cascade.h"
#include "setup/cascade/step_runner.h"
#include "core/setup/store/step_store.h"
#include "setup/cascade/virgin_reset.h"
#include "reset_machine.h"
#include "setup_fixture.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::setup {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The watcher's wall clock in these tests stands still at kNow; its pauses are real.
constexpr std::int64_t kNow = 1'800'000'000;
std::int64_t now_secs() { return kNow; }

class StillWallClock final : public base::Clock {
 public:
  base::TimePoint now() const override { return base::system_clock().now(); }
  base::WallTime wall_now() const override { return base::WallTime(std::chrono::seconds(kNow)); }
  boost::asio::awaitable<void> sleep_for(base::Duration duration) override {
    co_await base::system_clock().sleep_for(duration);
  }
  bool block_for(base::Duration duration, std::stop_token stop) override {
    return base::system_clock().block_for(duration, stop);
  }
};

// The watcher with stand-ins for the cascade, the reset and the sign-in probe, scripted step
// bodies and short pauses.
class TriggerWatcher : public testing::SetupTest {
 protected:
  TriggerWatcher() {
    timing_.tick = 10ms;
    timing_.panel_shown = 10ms;
    timing_.sample_limit = 300ms;
    timing_.before_relaunch = 10ms;
    // The reset's stages without pauses.
    timing_.reset = {.panel_shown = {}, .wiping_shown = {}, .complete_shown = {}, .before_restart = {}};
    recorder_->add_window("td");
    set_derived("in-progress");
  }

  // How far set-up has come, as the step store says it: one step failed, or every step done.
  void set_derived(const std::string& state) {
    write_json("setup-steps-workspace.json", state == "complete" ? all_done() : store({{"ensure-workspace", "failed"}}));
  }

  // One tick as the running watcher would take it.
  void tick() {
    boost::asio::co_spawn(base::task_executor(), trigger_tick(app_, state_, timing_, reach()),
                          boost::asio::use_future)
        .get();
  }
  void trigger(const json& value) { write("setup-trigger-backend.json", value.dump()); }

  std::vector<bool> forces() {
    std::lock_guard lock(mutex_);
    return forces_;
  }
  std::vector<std::string> machine_calls() const { return machine_.calls(); }
  std::string step_status(const std::string& id) {
    const auto s = step_state_snapshot(id);
    return s ? std::string(status_word(s->status)) : "none";
  }

  TriggerOptions timing_;
  TriggerWatcherState state_;
  std::mutex mutex_;
  std::vector<bool> forces_;
  std::atomic<std::size_t> credentials_length_{0};
  StillWallClock clock_;
  // The cascade the watcher is handed records its runs.
  const CascadeRun cascade_{.run_all = [this](shell::AppHandle, bool force) -> boost::asio::awaitable<json> {
    {
      std::lock_guard lock(mutex_);
      forces_.push_back(force);
    }
    co_return json{{"ok", true}, {"completed", 8}};
  }};
  // The real reset runs against a machine that only records what it was asked.
  testing::ResetMachine machine_{root_ / "backup"};
  // No machine is registered; the workspace's Claude credentials are this long.
  workspace::MachineQueries queries() const {
    workspace::MachineQueries q;
    q.registered = []() -> std::expected<bool, std::string> { return false; };
    return q;
  }
  // The workspace's Claude credentials are credentials_length_ long.
  workspace::MachineExec exec() {
    workspace::MachineExec e;
    e.dexec = [this](const std::string&) -> workspace::ExecResult { return std::to_string(credentials_length_.load()); };
    return e;
  }
  // What the watcher is handed: this fixture's clock, cascade, bodies and workspace, and the
  // recording machine's removal and home copy for a reset.
  TriggerReach reach() {
    return {.clock = clock_,
            .cascade = cascade_,
            .steps = steps_,
            .exec = exec(),
            .removal = machine_.removal(),
            .home = machine_.home(),
            .queries = queries()};
  }
  std::atomic<int> step_runs_{0};
  std::string step_outcome_ = "ok";
  // The bodies the watcher is handed.
  const StepTable steps_ = [this] {
    StepBodies b;
    b.steps["os-baseline"] = blocking_body([this](const shell::AppHandle&, const std::string& id) -> StepResult {
      ++step_runs_;
      if (step_outcome_ == "ok") return "  ✓ " + id + " done";
      if (step_outcome_ == "reboot") return "installing… __TD_WSL_REBOOT_PENDING__";
      if (step_outcome_ == "slow") {
        std::this_thread::sleep_for(600ms);
        return "late";
      }
      return std::unexpected("line one\nos-baseline: apt failed\n");
    });
    b.sample_prompt = b.steps["os-baseline"];
    return std::make_shared<const StepBodies>(std::move(b));
  }();
};

// What one trigger file makes of the tick: the log line it must bring, whether the cascade ran and
// with which force, and whether the panel was forced.
struct Case {
  std::string name;
  std::string text;
  std::string logged;
  std::vector<bool> forces;
  bool panel;
};

TEST_F(TriggerWatcher, EachTriggerIsConsumedAndActedOnOrDropped) {
  const auto now = now_secs();
  const std::vector<Case> cases = {
      {"ts 120 s old", json{{"action", "run_all"}, {"ts", now - 120}}.dump(), "handling action='run_all'", {false}, true},
      {"ts 121 s old", json{{"action", "run_all"}, {"ts", now - 121}}.dump(),
       "DROPPING stale trigger action='run_all' (queued 121s ago) — a trigger is a 'now' request, not a boot replay",
       {}, false},
      {"no ts", R"({"action":"run_all"})", "handling action='run_all'", {false}, true},
      {"ts 0", R"({"action":"run_all","ts":0})", "handling action='run_all'", {false}, true},
      {"fractional ts", json{{"action", "run_all"}, {"ts", double(now - 300) + 0.5}}.dump(), "handling action='run_all'",
       {false}, true},
      {"ts in the future", json{{"action", "run_all"}, {"ts", now + 500}}.dump(), "handling action='run_all'", {false},
       true},
      {"empty object", "{}", "DROPPING a trigger with no usable 'action' (consumed anyway): {}", {}, false},
      {"empty action", R"({"action":""})", "DROPPING a trigger with no usable 'action'", {}, false},
      {"action not text", R"({"action":7})", "DROPPING a trigger with no usable 'action'", {}, false},
      {"not JSON", "run_all please", "DROPPING an unparseable trigger (consumed anyway): ", {}, false},
      {"unknown action", R"({"action":"fly"})", "[wsl-trigger] unknown action 'fly'", {}, true},
      {"run_from", R"({"action":"run_from","step_id":"os-baseline"})", "[wsl-trigger] unknown action 'run_from'", {},
       false},
      {"force inside options", R"({"action":"run_all","options":{"force":true}})", "setup run finished: Ok(", {false},
       true},
      {"force at the top", R"({"action":"run_all","force":true})", "setup run finished: Ok(\"{\\\"completed\\\":8",
       {true}, true},
      {"force not a boolean", R"({"action":"run_all","force":"yes"})", "handling action='run_all'", {false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    forces_.clear();
    const auto panels_before = emitted("setup-panel-show").size();
    const auto attended_before = recorder_->calls_of("attend").size();
    write("setup-trigger-backend.json", c.text);
    tick();
    EXPECT_FALSE(exists("setup-trigger-backend.json"));
    EXPECT_FALSE(exists("setup-trigger-backend.json.claimed"));
    EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
    EXPECT_EQ(forces(), c.forces);
    const auto panels = emitted("setup-panel-show");
    EXPECT_EQ(panels.size() > panels_before, c.panel);
    if (c.panel) {
      EXPECT_EQ(panels.back().payload["reason"], "wsl-cascade");
    }
    // The forced panel brings the main window out of the task bar and asks for the user's
    // attention; it never takes the focus from what the user is doing.
    EXPECT_EQ(recorder_->calls_of("attend").size() > attended_before, c.panel);
    EXPECT_TRUE(recorder_->calls_of("focus").empty());
  }
}

TEST_F(TriggerWatcher, ResetConsentIsTheWritersOnly) {
  struct ResetCase {
    std::string name;
    json trigger;
  };
  for (const auto& c : std::vector<ResetCase>{{"no options", {{"action", "virgin_reset"}}},
                                              {"options without consent",
                                               {{"action", "virgin_reset"}, {"options", {{"keep_home", true}}}}},
                                              {"consent false",
                                               {{"action", "virgin_reset"},
                                                {"options", {{"confirmed_destructive", false}}}}}}) {
    SCOPED_TRACE(c.name);
    clear_log();
    trigger(c.trigger);
    tick();
    EXPECT_NE(log_text().find("[wsl-trigger] virgin_reset_wsl finished: Err(\"virgin_reset refused: missing "
                              "confirmed_destructive:true\")"),
              std::string::npos)
        << log_text();
    // The writer's options went to the reset as they were: it refused before touching the machine.
    EXPECT_TRUE(machine_calls().empty());
  }
  EXPECT_FALSE(exists("wsl-rebuild-pending.flag"));
  EXPECT_TRUE(recorder_->calls_of("restart").empty());
  EXPECT_TRUE(emitted("setup-virgin-completed").empty());

  clear_log();
  trigger({{"action", "virgin_reset"}, {"options", {{"confirmed_destructive", true}}}});
  tick();
  EXPECT_EQ(read("wsl-rebuild-pending.flag"), "1");
  ASSERT_EQ(emitted("setup-virgin-completed").size(), 1u);
  EXPECT_EQ(emitted("setup-virgin-completed")[0].payload, json({{"restart_required", true}, {"restarting", true}}));
  EXPECT_EQ(recorder_->calls_of("restart").size(), 1u);
  EXPECT_EQ(read_virgin_progress()["current_step"], "restarting");
  EXPECT_NE(log_text().find("virgin reset OK → restarting app to rebuild (marker written)"), std::string::npos);
  // The run lock is released with the action.
  EXPECT_FALSE(cascade_running());
}

TEST_F(TriggerWatcher, ResetWhileACascadeHoldsTheLockIsRefusedAtOnce) {
  auto hold = try_hold_run_lock();
  ASSERT_TRUE(hold);
  trigger({{"action", "virgin_reset"}, {"options", {{"confirmed_destructive", true}}}});
  tick();
  EXPECT_NE(log_text().find("virgin_reset_wsl finished: Err(\"locked: setup steps are running\")"), std::string::npos)
      << log_text();
  EXPECT_TRUE(machine_calls().empty());
  EXPECT_FALSE(exists("wsl-rebuild-pending.flag"));
  EXPECT_TRUE(recorder_->calls_of("restart").empty());
}

TEST_F(TriggerWatcher, AFileThatCannotBeClaimedIsLoggedOnceAndNeverHandled) {
  // A non-empty folder in the claim's place makes the rename fail, also for root.
  std::filesystem::create_directories(config() / "setup-trigger-backend.json.claimed" / "x");
  trigger({{"action", "run_all"}});
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_TRUE(exists("setup-trigger-backend.json"));
  EXPECT_TRUE(forces().empty());
  const std::string log = log_text();
  const auto first = log.find("[wsl-trigger] cannot claim");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("[wsl-trigger] cannot claim", first + 1), std::string::npos);

  std::filesystem::remove_all(config() / "setup-trigger-backend.json.claimed");
  tick();
  EXPECT_FALSE(exists("setup-trigger-backend.json"));
  EXPECT_EQ(forces(), std::vector<bool>{false});
}

TEST_F(TriggerWatcher, RunStepRecordsTheOutcomeAndPersistsTheState) {
  struct StepCase {
    std::string outcome;
    std::string status;
  };
  for (const auto& c : std::vector<StepCase>{{"ok", "done"}, {"fail", "failed"}}) {
    SCOPED_TRACE(c.outcome);
    clear_log();
    step_outcome_ = c.outcome;
    trigger({{"action", "run_step"}, {"step_id", "os-baseline"}, {"ts", now_secs()}});
    tick();
    EXPECT_EQ(step_status("os-baseline"), c.status);
    EXPECT_NE(log_text().find("[run_step] persisted setup-state.txt = "), std::string::npos) << log_text();
    EXPECT_TRUE(exists("setup-state.txt"));
  }
  // A step that scheduled a restart leaves its recorded status alone.
  clear_log();
  step_outcome_ = "reboot";
  trigger({{"action", "run_step"}, {"step_id", "os-baseline"}});
  tick();
  EXPECT_EQ(step_status("os-baseline"), "failed");
  EXPECT_NE(log_text().find("[run_step] 'os-baseline' scheduled a WSL2-install restart"), std::string::npos);
  EXPECT_NE(log_text().find("[run_step] persisted setup-state.txt = "), std::string::npos);

  // Without a text step id nothing runs; the panel is never forced on this path.
  const int runs = step_runs_.load();
  trigger({{"action", "run_step"}, {"step_id", 3}});
  tick();
  EXPECT_EQ(step_runs_.load(), runs);
  EXPECT_TRUE(emitted("setup-panel-show").empty());
}

TEST_F(TriggerWatcher, AutoResumeFiresOncePerPeriodAndNeverWhenComplete) {
  write("tessaren-session.txt", "token");
  credentials_length_ = 40;
  auto idle = [this](int ticks) {
    for (int i = 0; i < ticks; ++i) tick();
  };
  idle(9);
  EXPECT_TRUE(forces().empty());
  idle(1);
  EXPECT_EQ(forces(), std::vector<bool>{false});
  EXPECT_NE(log_text().find("[auto-resume] both sign-ins satisfied + cascade incomplete + idle"), std::string::npos);
  idle(30);
  EXPECT_EQ(forces().size(), 1u);

  // Credentials too short at one check end the period; the next satisfied check resumes again.
  credentials_length_ = 10;
  idle(10);
  credentials_length_ = 11;
  idle(10);
  EXPECT_EQ(forces().size(), 2u);

  set_derived("complete");
  idle(30);
  set_derived("in-progress");
  std::filesystem::remove(config() / "tessaren-session.txt");
  idle(30);
  EXPECT_EQ(forces().size(), 2u);
}

TEST_F(TriggerWatcher, SamplePromptsLeaveTheStoreAsItWas) {
  mark_step_done("os-baseline", "earlier output");
  const auto before = step_state_snapshot("os-baseline");

  {
    auto hold = try_hold_run_lock();
    trigger({{"action", "sample_prompt"}, {"step_id", "os-baseline"}});
    tick();
    EXPECT_EQ(step_runs_.load(), 0);
    ASSERT_EQ(emitted("td-toast").size(), 1u);
    EXPECT_EQ(emitted("td-toast")[0].payload["type"], "info");
    EXPECT_EQ(emitted("td-toast")[0].payload["sample_done"], true);
  }

  struct SampleCase {
    std::string outcome;
    std::string type;
    std::string message;
  };
  for (const auto& c : std::vector<SampleCase>{
           {"ok", "success", "Sample prompt sent: a new AI thread is running it."},
           {"fail", "warning", "Sample prompt didn't start: os-baseline: apt failed"},
           {"slow", "warning", "The sample prompt timed out, the workspace was busy. Give it a moment, then try again."}}) {
    SCOPED_TRACE(c.outcome);
    step_outcome_ = c.outcome;
    trigger({{"action", "sample_prompt"}, {"step_id", "os-baseline"}});
    tick();
    const auto toasts = emitted("td-toast");
    EXPECT_EQ(toasts.back().payload, json({{"type", c.type}, {"sample_done", true}, {"message", c.message}}));
    EXPECT_EQ(step_state_snapshot("os-baseline"), before);
    EXPECT_FALSE(sample_user_run().load());
  }
  EXPECT_NE(log_text().find("[sample-prompt] 'os-baseline' TIMED OUT after 0s"), std::string::npos);
  EXPECT_TRUE(emitted("setup-panel-show").empty());
}

TEST(OutcomeDebugText, EscapesQuotesAndBackslashes) {
  EXPECT_EQ(outcome_debug_text(json{{"a", "x\"y"}}), R"(Ok("{\"a\":\"x\\\"y\"}"))");
  EXPECT_EQ(outcome_debug_text(std::unexpected(std::string(R"(bad "c:\x")"))), R"(Err("bad \"c:\\x\""))");
  // The debug form of every log line: a line break or a control character in an error cannot
  // start a log line of its own.
  EXPECT_EQ(outcome_debug_text(std::unexpected(std::string("step failed\n\tat \x1b[1mnow"))),
            R"(Err("step failed\n\tat \u{1b}[1mnow"))");
}

// The running watcher, with its real tick.
class RunningTriggerWatcher : public TriggerWatcher {
 protected:
  ~RunningTriggerWatcher() override {
    if (!running_.valid()) return;
    boost::asio::post(strand_, [this] { stop_.emit(boost::asio::cancellation_type::terminal); });
    running_.wait();
  }
  void start() {
    TriggerOptions timing = timing_;
    timing.tick = TriggerOptions{}.tick;
    timing.idle_ticks_per_resume_check = 1'000'000;
    running_ = boost::asio::co_spawn(strand_, watch_triggers(app_, timing, reach()),
                                     boost::asio::bind_cancellation_slot(stop_.slot(), boost::asio::use_future));
    for (int i = 0; i < 200 && log_text().find("backend poller armed") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  // As the control API writes it: whole, through a rename.
  void place(const json& value) {
    ASSERT_TRUE(base::write_file_atomic(config() / "setup-trigger-backend.json", value.dump(), 0644));
  }
  std::chrono::milliseconds until_gone(std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    while (exists("setup-trigger-backend.json") && std::chrono::steady_clock::now() - start < limit) {
      std::this_thread::sleep_for(1ms);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  // Whether the log holds the text within the limit: the watcher logs a drop just after it took
  // the file away.
  bool logged_within(std::string_view text, std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    while (log_text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() - start >= limit) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  decltype(base::task_executor()) strand_ = base::task_executor();
  boost::asio::cancellation_signal stop_;
  std::future<void> running_;
};

TEST_F(RunningTriggerWatcher, AStaleTriggerIsGoneWithinASecond) {
  start();
  place({{"action", "run_all"}, {"ts", now_secs() - 300}});
  EXPECT_LT(until_gone(1000ms), 1000ms);
  EXPECT_TRUE(logged_within("[wsl-trigger] DROPPING stale trigger action='run_all' (queued 300s ago) — a trigger is a "
                            "'now' request, not a boot replay",
                            10s))
      << log_text();
  EXPECT_TRUE(forces().empty());
}

// A figure, printed and never asserted: how long a trigger waits for the real 250 ms tick.
TEST_F(RunningTriggerWatcher, PickUpLatencyFigure) {
  start();
  std::vector<double> samples;
  for (int i = 0; i < 50; ++i) {
    // Spread the writes over the tick's phase.
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * i % 250));
    const auto written = std::chrono::steady_clock::now();
    place({{"action", "run_from"}, {"step_id", "os-baseline"}});
    until_gone(2000ms);
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - written).count());
  }
  std::sort(samples.begin(), samples.end());
  std::printf("[figure] trigger pick-up latency: median %.1f ms, max %.1f ms over 50 (tick 250 ms)\n", samples[25],
              samples.back());
}

}  // namespace
}  // namespace td::setup
