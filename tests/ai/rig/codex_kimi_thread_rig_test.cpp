// A run-prompt's new Codex or Kimi conversation on the editor rig: the tab mirror streaming from
// velk-vscode, the agent's own extension command opening the tab, the prompt typed into that
// tab's chat box, and the job moved on by the lifecycle hooks the stand-in runs (the program's
// installer in the rig's HOME, the real hook script posting to this test's control server).
// With TD_RIG_FIGURES set, a last case times a new Codex thread to "submitted" and "done".

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/activation.h"
#include "support/job_tables.h"
#include "ai/census/census_refresh.h"
#include "ai/quiet_census.h"
#include "core/ai/job_state/claude_session_records.h"
#include "ai/jobs/hook_event_routes.h"
#include "core/ai/job_state/hook_sessions.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/job_state/sid_delivery.h"
#include "ai/jobs/wait_for_hooks.h"
#include "ai/mirror/kimi_restore.h"
#include "ai/mirror/mirror_tabs.h"
#include "ai/mirror/page_jobs.h"
#include "ai/mirror/tabs_stream.h"
#include "ai/mirror/dom_intake.h"
#include "ai/mirror/webview_follow.h"
#include "core/ai/scripts/hook_installer.h"
#include "core/ai/shared_stores.h"
#include "core/ai/thread_cache.h"
#include "ai/threads/codex_kimi_thread.h"
#include "ai/threads/first_run_passes.h"
#include "ai/threads/new_tab_probes.h"
#include "ai/threads/new_threads.h"
#include "base/appdata_fixture.h"
#include "base/child_process.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "rig/editor_rig.h"
#include "rig/test_end_clock.h"
#include "rig/rig_calls.h"
#include "support/fresh_stores.h"
#include "webview/webview_test_support.h"
#include "support/installed_frame_bus.h"
#include "support/test_telemetry.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kCodexKimiThreadRigRegistered = (EditorRig::shared(), true);
const json kEcho = {{"echo", true}};

class CodexKimiThreadRigTest : public ::testing::Test {
 protected:
  // The real clock while a test runs; the jobs it leaves reach their ends once it is over.
  static test::TestEndClock& clock() {
    static auto& clock = *new test::TestEndClock;
    return clock;
  }
  // The program's stream and its jobs. The jobs a connection starts may outlive a test, so these
  // live as long as the process.
  // A stream of its own for each test, so that it starts remembering nothing from an earlier one;
  // never deleted, since the work of a connection may outlive its test.
  static TabsStream& fresh_tabs_stream() {
    static auto& page_jobs = *new PageJobs({.clock = clock(), .frames = test::installed_frame_bus(), .extension = process_extension_client()});
    static auto& kimi_restore = *new KimiRestore(
        {.clock = clock(), .frames = test::installed_frame_bus(), .extension = process_extension_client(), .census = td::test::slot_census_run()});
    static auto& follow = *new WebviewFollow({.clock = clock(), .cache = td::ai::process_thread_cache()});
    static auto& intake = *new DomIntake({.clock = clock(), .cache = td::ai::process_thread_cache(), .refresh = td::test::slot_census_refresh()});
    static auto& switches = *new RecoverySwitches;
    return *new TabsStream({.clock = clock(),
                            .page_jobs = page_jobs,
                            .kimi_restore = kimi_restore,
                            .follow = follow,
                            .intake = intake,
                            .switches = switches,
                            .tab_actions = std::make_shared<TabActions>(),
                            .frames = test::installed_frame_bus(),
                            .extension = process_extension_client()});
  }
  TabsStream& tabs_stream_ = fresh_tabs_stream();
  void SetUp() override {
    TD_REQUIRE_EDITOR_RIG();
    test::test_dir();  // the log file, before anything logs
    clock().set_over(false);
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    td::test::fresh_shared_stores();
    td::test::fresh_claude_sessions();
    td::test::fresh_thread_cache();
    td::test::fresh_hook_sessions();
    install_prompt_jobs(hook_events_);
    (void)ai_threads_activate();
    // The agents' hooks post to this test's control server; the installer writes them only for
    // agents whose folder exists.
    for (const char* folder : {".codex", ".kimi-code", ".velk"}) std::filesystem::create_directories(rig().home() / folder);
    const auto command = hook_install_command();
    const auto installed = base::run(
        {.argv = {"/bin/bash", "-c", command.installer}, .env = {{"HOME", rig().home().string()}}}, 60s);
    ASSERT_TRUE(installed && installed->exit_code == 0) << (installed ? installed->err : installed.error());
    td::test::spit(rig().home() / ".velk/tessaren-control-url", harness_.url(""));
    // The stand-ins show a sent prompt in the conversation, as the agents do.
    for (const char* kind : {"codex", "kimi"}) rig().set_agent_state(kind, kEcho);
    if (!with_mirror()) return;
    stop_ = std::make_shared<std::atomic<bool>>(false);
    mirror_ = boost::asio::co_spawn(base::task_executor(), tabs_stream_.run(stop_), boost::asio::use_future);
    ASSERT_TRUE(rig().wait_until([] { return ai_tabs_mirror_connected(); }, 30s)) << test::log_text();
  }
  virtual bool with_mirror() const { return true; }
  void TearDown() override {
    if (stop_) {
      stop_->store(true);
      rig().wait_until([&] { return mirror_.wait_for(0s) == std::future_status::ready; }, 30s);
    }
    // The job's hook watcher sleeps out its 120 s quiet period and the Kimi restore retries for
    // minutes: on the test's clock, now over, they end at once. Their page scripts need the main
    // loop turning.
    clock().set_over(true);
    EXPECT_TRUE(rig().wait_until([] { return base::wait_for_spawned_tasks(0ms); }, 60s))
        << "the test's jobs did not end with it";
  }
  static EditorRig& rig() { return EditorRig::shared(); }
  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The program's owner with its own waits, on the machine's clock; each test's has seen no Codex
  // walk through.
  // A parked job waits for its turn's hooks longer than any of these cases.
  Delivery typing_{{.clock = clock(), .frames = test::host_frame_bus(), .census = td::test::slot_census_run(), .refresh = testing::refused_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()},
                   {.hooks = HookWaitOptions{.quiet = 120s, .still = 1ms}}};
  NewThreads threads_{
      {.clock = clock(), .census = td::test::slot_census_run(), .delivery = typing_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = testing::refused_census_refresh()}};

  // Through `threads` when given, else the fixture's.
  json new_thread(const std::string& job, const std::string& kind, const std::string& prompt,
                  NewThreads* threads = nullptr) {
    ai_job_open(jobs_, clock(), job, {{"new", true}, {"type", kind}, {"prompt", prompt}});
    NewThreads& road = threads ? *threads : threads_;
    return test::run_on_rig(rig(), ai_threads_new_codex_kimi_thread(road, job, kind, prompt, true, true), 240s);
  }
  std::string state_of(const std::string& job) {
    return ai_threads_backend_job(jobs_, job).value_or(json::object()).value("state", std::string());
  }
  // The job follows the session its hooks named (they can arrive before it is parked: it stays
  // "submitted" until the turn's end).
  bool session_followed(const std::string& job) {
    return rig().wait_until(
        [&] { return !ai_threads_backend_job(jobs_, job).value_or(json::object()).value("sid", json()).is_null(); }, 60s);
  }
  bool state_becomes(const std::string& job, const std::string& state, std::chrono::milliseconds limit = 60s) {
    return rig().wait_until([&] { return state_of(job) == state; }, limit);
  }
  // The agent's turn ends as a user's Stop would end it: the busy screen, then its Stop button.
  static bool stop_turn(const std::string& kind) {
    rig().set_agent_state(kind, {{"screen", "busy"}, {"echo", true}});
    bool clicked = false;
    rig().wait_until(
        [&] {
          for (const auto& frame : rig().eval_all_frames(
                   "(function () { var b = document.querySelector('[data-rig-stop]'); if (!b) return ''; b.click(); "
                   "return 'clicked'; })()")) {
            clicked = clicked || frame.value == "clicked";
          }
          return clicked;
        },
        30s);
    rig().set_agent_state(kind, kEcho);
    return clicked;
  }
  static long sends(const std::string& kind, const std::string& text) {
    const auto lines = rig().state_log(kind + "-sent.jsonl");
    return std::count_if(lines.begin(), lines.end(), [&](const json& line) {
      return line.value("type", "") == "send" && line.value("text", "") == text;
    });
  }

  // The census a hook starts is refused, so the thread cache stays as the test left it.
  base::AsyncMutex delivery_lock_;
  HookEvents hook_events_{{.clock = clock(), .jobs = jobs_, .delivery_lock = delivery_lock_, .telemetry = td::test::test_telemetry(),
                           .cache = td::ai::process_thread_cache(),
                           .refresh = testing::refused_census_refresh()}};
  ::td::test::DispatchHarness harness_{nullptr, rig().control_access()};
  std::shared_ptr<std::atomic<bool>> stop_;
  std::future<void> mirror_;
};

TEST_F(CodexKimiThreadRigTest, ANewCodexThreadIsFoundOnTheMirrorTypedAndDoneAfterItsTurn) {
  const std::string prompt = "A new \"Codex\" thread from run-prompt";
  const json answer = new_thread("rig-codex", "codex", prompt);
  EXPECT_EQ(answer["ok"], true) << answer.dump() << test::log_text();
  EXPECT_EQ(answer["state"], "submitted") << answer.dump();
  const std::string tid = answer.value("tid", "");
  ASSERT_TRUE(tid.starts_with("g")) << answer.dump();
  const std::string log = test::log_text();
  const std::string found = fmt::format("[ai-threads] run-prompt codex rig-codex: tab {} after ", tid);
  const auto at = log.find(found);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.substr(at, log.find('\n', at) - at).find("ms (mirror_live=true, adopted_empty=false)"),
            std::string::npos)
      << log.substr(at, 200);
  EXPECT_TRUE(rig().wait_until([&] { return sends("codex", prompt) >= 1; }, 20s));
  EXPECT_EQ(sends("codex", prompt), 1) << "typed once, into the new tab only";

  ASSERT_TRUE(session_followed("rig-codex"))
      << ai_threads_backend_job(jobs_, "rig-codex").value_or(json()).dump() << " hooks run: "
      << json(rig().state_log("codex-hooks.jsonl")).dump() << " sessions: " << ai_threads_hook_sessions().size();
  EXPECT_TRUE(state_becomes("rig-codex", "working")) << "hooks that came before the park are kept";
  ASSERT_TRUE(stop_turn("codex"));
  EXPECT_TRUE(state_becomes("rig-codex", "done")) << ai_threads_backend_job(jobs_, "rig-codex").value_or(json()).dump();
  EXPECT_FALSE(threads_.claims().contains(tid));
}

TEST_F(CodexKimiThreadRigTest, ANewKimiThreadBesideAnOpenOneTakesOnlyItsOwnTab) {
  TD_ASSERT_RIG_STEP(rig().open_agent("kimi", 0));
  const std::string prompt = "A new Kimi thread";
  const json answer = new_thread("rig-kimi", "kimi", prompt);
  EXPECT_EQ(answer["ok"], true) << answer.dump() << test::log_text();
  EXPECT_EQ(answer["state"], "submitted") << answer.dump();
  EXPECT_TRUE(rig().wait_until([&] { return sends("kimi", prompt) >= 1; }, 20s));
  EXPECT_EQ(sends("kimi", prompt), 1);
  for (const json& line : rig().state_log("kimi-sent.jsonl")) {
    if (line.value("type", "") == "send") {
      EXPECT_EQ(line.value("panel", 0), 2) << "the new panel, not the open one";
    }
  }
  ASSERT_TRUE(session_followed("rig-kimi")) << ai_threads_backend_job(jobs_, "rig-kimi").value_or(json()).dump();
  ASSERT_TRUE(stop_turn("kimi"));
  EXPECT_TRUE(state_becomes("rig-kimi", "done")) << ai_threads_backend_job(jobs_, "rig-kimi").value_or(json()).dump();
}

TEST_F(CodexKimiThreadRigTest, CodexsFirstRunPagesArePressedBeforeTheTyping) {
  rig().set_agent_state("codex", {{"screen", "onboarding"}, {"echo", true}});
  const std::string prompt = "Past the first-run pages";
  const json answer = new_thread("rig-onboarding", "codex", prompt);
  EXPECT_EQ(answer["ok"], true) << answer.dump() << test::log_text();
  // The three pages, pressed by one pass or more.
  EXPECT_NE(test::log_text().find("[ai-threads] run-prompt codex rig-onboarding: pressed "), std::string::npos)
      << test::log_text();
  // The panel records each press before its send, and the send after the program saw it land.
  EXPECT_TRUE(rig().wait_until([&] { return sends("codex", prompt) >= 1; }, 20s));
  const auto lines = rig().state_log("codex-sent.jsonl");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const json& line) { return line.value("what", "") == "onboarding-forward"; }),
            3);
}

// The tab stream not connected: the fresh tab is told from the census taken before the open.
class CodexKimiThreadCensusRigTest : public CodexKimiThreadRigTest {
 protected:
  bool with_mirror() const override { return false; }
};

TEST_F(CodexKimiThreadCensusRigTest, WithoutTheMirrorOrHooksTheNewKimiTabIsFoundByCensusAndDelivered) {
  TD_ASSERT_RIG_STEP(rig().open_agent("kimi", 0));
  // No control address: the hooks run but reach nobody.
  std::filesystem::remove(rig().home() / ".velk/tessaren-control-url");
  Delivery quiet{{.clock = clock(), .frames = test::host_frame_bus(), .census = td::test::slot_census_run(), .refresh = testing::refused_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()},
                 {.hooks = HookWaitOptions{.quiet = 2s, .still = 1ms}}};
  NewThreads threads{{.clock = clock(), .census = td::test::slot_census_run(), .delivery = quiet, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = testing::refused_census_refresh()}};
  const std::string prompt = "Found by the census";
  const json answer = new_thread("rig-census", "kimi", prompt, &threads);
  EXPECT_EQ(answer["ok"], true) << answer.dump() << test::log_text();
  EXPECT_EQ(answer["state"], "submitted") << answer.dump();
  const std::string found = fmt::format("[ai-threads] run-prompt kimi rig-census: tab {} after ", answer.value("tid", ""));
  EXPECT_NE(test::log_text().find(found), std::string::npos) << test::log_text();
  EXPECT_NE(test::log_text().find("(mirror_live=false, adopted_empty=false)"), std::string::npos);
  EXPECT_TRUE(rig().wait_until([&] { return sends("kimi", prompt) >= 1; }, 20s));
  for (const json& line : rig().state_log("kimi-sent.jsonl")) {
    if (line.value("type", "") == "send") {
      EXPECT_EQ(line.value("panel", 0), 2) << "the new panel, not the open one";
    }
  }
  EXPECT_TRUE(state_becomes("rig-census", "delivered", 60s))
      << ai_threads_backend_job(jobs_, "rig-census").value_or(json()).dump();
}

// On demand: TD_RIG_FIGURES=1. Milliseconds from the road's start to "submitted" (its answer) and
// to "done" (the stand-in's Stop hook, pressed as soon as the job follows the turn's session).
TEST_F(CodexKimiThreadRigTest, FigureANewCodexThreadToSubmittedAndDone) {
  if (std::getenv("TD_RIG_FIGURES") == nullptr) GTEST_SKIP() << "set TD_RIG_FIGURES=1 to time it";
  constexpr int kRuns = 5;
  std::vector<long> submitted, done;
  for (int run = 0; run < kRuns; ++run) {
    if (run > 0) TD_ASSERT_RIG_STEP(rig().reset());
    const std::string job = fmt::format("rig-figure-{}", run);
    const auto start = std::chrono::steady_clock::now();
    const json answer = new_thread(job, "codex", fmt::format("Figure run {}", run));
    ASSERT_EQ(answer["state"], "submitted") << answer.dump();
    submitted.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    ASSERT_TRUE(session_followed(job));
    ASSERT_TRUE(stop_turn("codex"));
    ASSERT_TRUE(state_becomes(job, "done"));
    done.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }
  const auto median = [](std::vector<long> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  std::printf("[codex-kimi-rig] new Codex thread: submitted %ld ms, done %ld ms (median of %d; submitted %s, done %s)\n",
              median(submitted), median(done), kRuns, json(submitted).dump().c_str(), json(done).dump().c_str());
}

}  // namespace
}  // namespace td::ai
