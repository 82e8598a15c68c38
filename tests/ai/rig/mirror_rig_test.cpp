// The tab stream on the editor rig: the real extension's census events reach the change log, the
// DOM-event ring and GET /ai-threads/tabs, and its Codex warm-up events become notes.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/thread_routes.h"
#include "support/job_tables.h"
#include "core/ai/job_state/claude_session_records.h"
#include "core/ai/job_state/job_table.h"
#include "ai/mirror/kimi_restore.h"
#include "ai/mirror/mirror_tabs.h"
#include "ai/mirror/page_jobs.h"
#include "ai/mirror/tabs_stream.h"
#include "ai/mirror/dom_intake.h"
#include "ai/mirror/webview_follow.h"
#include "ai/pages/extension_client.h"
#include "core/ai/shared_stores.h"
#include "core/ai/thread_cache.h"
#include "ai/wake_recorder.h"
#include "base/clock.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "rig/editor_rig.h"
#include "rig/test_end_clock.h"
#include "core/workspace/exec/editor_exec.h"
#include "support/fresh_stores.h"
#include "support/installed_frame_bus.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;

// The comma operator calls EditorRig::shared() for its effect and yields true, so the shared rig
// is first asked for during static initialization, ahead of any test body. Nothing reads the
// constant, hence maybe_unused.
[[maybe_unused]] const bool kMirrorRigRegistered = (EditorRig::shared(), true);

template <class Fn>
bool eventually(Fn fn, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (fn()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline: a condition that came true during the final 50 ms sleep
  // still counts, and fn runs at least once even with a limit of zero.
  return fn();
}

// Each test gets a new fixture, and with it a new stream, while the clock and the stream's helpers
// are shared by the whole process. A test opens its tabs, calls start_stream, then polls the log
// and the stores; TearDown stops the run and waits for the jobs it left. jobs_ has to stay
// declared before thread_routes_, whose initializer uses it.
class MirrorRigTest : public ::testing::Test {
 protected:
  // The program's stream and its jobs, on the real clock while a test runs. The jobs a connection
  // starts may outlive a test, so these live as long as the process.
  static test::TestEndClock& clock() {
    // The static is a reference to a heap object, so no destructor runs at program exit while a
    // late task could still be reading the clock.
    static auto& clock = *new test::TestEndClock;
    return clock;
  }
  // A stream of its own for each test, so that it starts remembering nothing from an earlier one;
  // never deleted, since the work of a connection may outlive its test.
  static TabsStream& fresh_tabs_stream() {
    // These helpers are built on the first call and reused by every later stream, so state they
    // hold carries over from test to test. Only the TabsStream and its TabActions are new each
    // time.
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
  // Built with the fixture, before SetUp; the stream does not run until start_stream.
  TabsStream& tabs_stream_ = fresh_tabs_stream();
  // The prompt jobs the tabs route lists.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The program's own probes on the real clock.
  ThreadRoutes thread_routes_{{.probe = workspace::wsl_exec_velk,
                               .clock = base::system_clock(),
                               .poll_clock = base::system_clock(),
                               .jobs = jobs_, .cache = process_thread_cache(), .census = td::test::slot_census_run()}};
  void SetUp() override {
    TD_REQUIRE_EDITOR_RIG();
    test::test_dir();  // the log file, before anything logs
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    // thread_routes_ belongs to this one test, so each SetUp has to install its own again.
    install_thread_routes(thread_routes_);
    // The stores and the wake notes are emptied before a stream runs, so that a wait cannot be met
    // by what an earlier test recorded.
    td::test::fresh_shared_stores();
    td::test::fresh_claude_sessions();
    td::test::fresh_thread_cache();
    test::WakeRecorder::installed().clear();
    // The clock is shared, and the previous TearDown left it marked as over.
    clock().set_over(false);
  }
  void TearDown() override {
    // stop_ is still null when a test ended before start_stream, and then there is no run to wait
    // for.
    if (stop_) {
      stop_->store(true);
      ASSERT_EQ(task_.wait_for(30s), std::future_status::ready);
    }
    // The order matters: the stream's run has ended by now, so the clock can be marked over and
    // the remaining jobs waited for. The zero wait is repeated inside wait_until so that the main
    // loop turns between looks; one long blocking wait would hold it up.
    clock().set_over(true);
    // Their page scripts need the main loop turning.
    EXPECT_TRUE(rig().wait_until([] { return base::wait_for_spawned_tasks(0ms); }, 60s))
        << "the stream's jobs did not end with their test";
  }
  static EditorRig& rig() { return EditorRig::shared(); }

  void start_stream() {
    // The flag is shared with the running coroutine, and the future lets TearDown see that the run
    // really ended.
    stop_ = std::make_shared<std::atomic<bool>>(false);
    task_ = boost::asio::co_spawn(base::task_executor(), tabs_stream_.run(stop_), boost::asio::use_future);
  }
  // The log line that begins with `start`, whole; empty until it is written.
  static std::string line_from(const std::string& start) {
    const std::string log = test::log_text();
    // The search runs backwards, so the newest match wins. In "a\n[tabs] x\n" the start "[tabs]"
    // is found at 2 and the newline at 10, which gives the 8 characters "[tabs] x".
    const auto at = log.rfind(start);
    if (at == std::string::npos) return {};
    return log.substr(at, log.find('\n', at) - at);
  }

  std::shared_ptr<std::atomic<bool>> stop_;
  std::future<void> task_;
};

TEST_F(MirrorRigTest, CensusEventsReachTheLogTheRingAndTheTabsRoute) {
  test::DispatchHarness control;
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  // Claude's tab is already open here, so it has to show up in the connect line; the Codex tab
  // opened later has to come as an "opened" line.
  start_stream();
  const std::string connected =
      fmt::format("[ai-tabs] mirror connected to velk-vscode /tabs/events on port {}", rig().extension_port());
  ASSERT_TRUE(eventually([&] { return !line_from(connected).empty(); })) << test::log_text();
  ASSERT_TRUE(eventually([&] { return !line_from("[tabs] 1 AI tab(s) open (connect): claude: ").empty(); }))
      << test::log_text();
  const std::string first = "[tabs] 1 AI tab(s) open (connect): claude: ";
  // The wait above found this prefix, so cutting it off leaves just the label.
  const std::string claude_label = line_from(first).substr(first.size());
  EXPECT_FALSE(claude_label.empty());

  TD_ASSERT_RIG_STEP(rig().open_agent("codex", 1));
  ASSERT_TRUE(eventually([&] { return line_from("[tabs] opened (").find("): codex: ") != std::string::npos; }))
      << test::log_text();
  const auto ring = ai_threads_dom_events(td::ai::process_thread_cache());
  ASSERT_FALSE(ring.empty());
  EXPECT_EQ(ring.back()["event"], "tab_opened");
  EXPECT_TRUE(ring.back()["label"].get<std::string>().starts_with("codex: "));
  EXPECT_EQ(ring.back()["via"], "velk-vscode tab mirror");

  const json tabs = control.send("GET", "/ai-threads/tabs").json();
  EXPECT_EQ(tabs["mirror"]["connected"], true) << tabs.dump();
  // A lower bound, since further events may raise the count at any moment.
  EXPECT_GE(tabs["mirror"]["frames"].get<std::uint64_t>(), 2u);
  EXPECT_EQ(ai_tabs_mirror_kind_tabs("codex")->size(), 1u);
  EXPECT_EQ(ai_tabs_mirror_claude_count(), 1u);

  // A Claude session file appearing in the rig's HOME goes out as a claude-session event.
  const std::string sid = fmt::format("rig-session-{}", ::getpid());
  const auto sessions = rig().home() / ".claude" / "sessions";
  std::filesystem::create_directories(sessions);
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the polling starts.
  std::ofstream(sessions / "4242.json") << json{{"pid", 4242}, {"sessionId", sid}, {"cwd", "/tmp/project"}}.dump();
  // Gives a null json until the session is listed. The id holds this process's pid, which tells it
  // from other sessions.
  auto recorded = [&] {
    for (const auto& s : ai_claude_sessions_list(20)) {
      if (s.value("session_id", "") == sid) return s;
    }
    return json();
  };
  ASSERT_TRUE(eventually([&] { return !recorded().is_null(); })) << test::log_text();
  // The file holds only pid, sessionId and cwd; via and source are added on the way to the store.
  EXPECT_EQ(recorded()["via"], "velk-vscode");
  EXPECT_EQ(recorded()["cwd"], "/tmp/project");
  EXPECT_EQ(recorded()["source"], "startup");
}

TEST_F(MirrorRigTest, TheExtensionsCodexWarmUpBecomesNotes) {
  TD_ASSERT_RIG_STEP(rig().open_agent("codex", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 1));
  start_stream();
  // The warm-up is asked for only once the stream is connected and has received a frame, so that
  // its events have a way in.
  ASSERT_TRUE(eventually([&] { return ai_tabs_mirror_connected() && ai_tabs_mirror_frames() > 0; }));
  auto request = process_extension_client().post_json("/codex/warm", {{"eachMs", 50}}, 10);
  const auto warm = boost::asio::co_spawn(base::task_executor(), std::move(request), boost::asio::use_future).get();
  ASSERT_TRUE(warm) << warm.error();
  EXPECT_EQ((*warm)["count"], 1);
  // Other topics and other Codex notes are left out, so the count below covers the extension's own
  // notes alone.
  auto codex_notes = [] {
    std::vector<std::string> out;
    for (const auto& [topic, text] : test::WakeRecorder::installed().notes()) {
      if (topic == "codex" && text.starts_with("velk-vscode ")) out.push_back(text);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return codex_notes().size() == 2; })) << test::log_text();
  EXPECT_EQ(codex_notes()[0],
            "velk-vscode is warming 1 background Codex tab(s) after the editor reload, 1.5 s each, so Codex's renderer "
            "deadline does not toast: " + (*warm)["tabs"][0].get<std::string>());
  // Only the beginning is compared, because the time taken differs from run to run.
  EXPECT_TRUE(codex_notes()[1].starts_with("velk-vscode warmed 1 background Codex tab(s) in ")) << codex_notes()[1];
}

}  // namespace
}  // namespace td::ai
